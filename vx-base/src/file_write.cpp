#include "vx/base/file_write.hpp"

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include "vx/base/unique_fd.hpp"

namespace vx {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<void, std::error_code> write_all(int fd, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return std::unexpected(last_error());
  return {};
}

// Beside the file, named for this process, thread and a counter: no two writers share one.
std::filesystem::path unique_temporary(const std::filesystem::path& file) {
  static std::atomic<unsigned> counter{0};
  return file.string() + fmt::format(".tmp-{}-{}-{}", ::getpid(), std::hash<std::thread::id>{}(std::this_thread::get_id()),
                                     counter.fetch_add(1));
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  // Some file systems cannot sync a folder (EINVAL); their entries are as durable as they get.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> write_file_durably(const std::filesystem::path& file, std::string_view text,
                                                        WriteMode mode, mode_t permissions) {
  // The text whole and synced under a name of its own beside the file first: for a new
  // file one no other writer shares; a replaced one is this process's to replace.
  const std::filesystem::path temporary =
      mode == WriteMode::CreateNew ? unique_temporary(file)
                                   : std::filesystem::path(file.string() + ".tmp-" + std::to_string(::getpid()));
  const int exclusive = mode == WriteMode::CreateNew ? O_EXCL : O_TRUNC;
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | exclusive | O_CLOEXEC | O_NOFOLLOW, permissions));
  if (!fd.valid()) return std::unexpected(last_error());
  auto written = write_all(fd.get(), text);
  if (written && ::close(fd.get()) != 0) written = std::unexpected(last_error());
  (void)fd.release();
  if (written) {
    // link() fails when the name exists: one writer wins, and a reader never meets half a
    // file. rename() puts the new file in the old one's place in one step.
    const int placed = mode == WriteMode::CreateNew ? ::link(temporary.c_str(), file.c_str())
                                                    : ::rename(temporary.c_str(), file.c_str());
    if (placed != 0) written = std::unexpected(last_error());
  }
  ::unlink(temporary.c_str());  // gone already after a rename
  if (!written) return written;
  return sync_folder(folder_of(file));
}

}  // namespace vx
