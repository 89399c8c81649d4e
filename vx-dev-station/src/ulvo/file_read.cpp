#include "file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "vx/base/secret_bytes.hpp"

namespace vx::station::ulvo::detail {
namespace {

std::string system_text(int error) { return std::system_category().message(error); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<Bytes, std::string> read_file(const std::filesystem::path& path) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(system_text(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(system_text(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(system_text(EISDIR));

  // One byte more than the size, so the end is seen without growing.
  Bytes buffer(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096);
  std::size_t filled = 0;
  for (;;) {
    if (filled == buffer.size()) {
      Bytes larger(buffer.size() * 2);
      std::copy(buffer.begin(), buffer.end(), larger.begin());
      wipe(buffer);
      buffer.swap(larger);
    }
    const ssize_t got = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      wipe(buffer);
      return std::unexpected(system_text(error));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  buffer.resize(filled);
  return buffer;
}

}  // namespace vx::station::ulvo::detail
