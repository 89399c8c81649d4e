#include "owner_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vx/base/log.hpp"

namespace vx::journal {
namespace {

constexpr std::string_view kLogTarget = "vx_dev_station::journal";
constexpr std::size_t kTokenLength = 32;

std::string new_token() {
  std::random_device entropy;
  std::uint64_t high = (std::uint64_t{entropy()} << 32) | entropy();
  std::uint64_t low = (std::uint64_t{entropy()} << 32) | entropy();
  return fmt::format("{:016x}{:016x}", high, low);
}

bool token_form(std::string_view token) {
  return token.size() == kTokenLength && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

}  // namespace

OwnerLock::OwnerLock(std::filesystem::path folder) : folder_(std::move(folder)) {}

OwnerLock::~OwnerLock() {
  if (fd_ < 0) return;
  // Removed first, so no one finds a file whose lock is about to go with no owner behind it.
  ::unlink((folder_ / token_).c_str());
  ::close(fd_);
}

std::filesystem::path OwnerLock::folder_for(const std::filesystem::path& journal) {
  std::filesystem::path folder = journal;
  folder += "-owners";
  return folder;
}

const std::string& OwnerLock::token() {
  if (!token_.empty()) return token_;
  token_ = new_token();
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    vx::log::warn(kLogTarget, "cannot create {}: {}; running operations are not marked as ours", folder_.string(),
                  errno_text());
    return token_;
  }
  const std::filesystem::path file = folder_ / token_;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    vx::log::warn(kLogTarget, "cannot create {}: {}; running operations are not marked as ours", file.string(),
                  errno_text());
    return token_;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    vx::log::warn(kLogTarget, "cannot lock {}: {}; running operations are not marked as ours", file.string(),
                  errno_text());
    ::close(fd);
    return token_;
  }
  fd_ = fd;
  return token_;
}

bool OwnerLock::alive(const std::filesystem::path& folder, std::string_view token) {
  if (!token_form(token)) return false;
  const std::filesystem::path file = folder / std::string(token);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // No file: the owner let go (or never held a lock). Any other failure cannot tell, and a
  // running operation wrongly taken for interrupted is the worse mistake.
  if (fd < 0) return errno != ENOENT;
  // A lock on a second open file conflicts with the owner's, in this process as in another.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(file.c_str());
    ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace vx::journal
