/*
 * Reads a whole file into one buffer sized from fstat, growing it if the file turns out longer.
 * The size is only a first guess; the loop ends when read returns 0.
 */
#include "file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "vx/base/secret_bytes.hpp"

namespace vx::source::detail {
namespace {

std::string failure(const std::filesystem::path& path, int error) {
  return path.string() + ": " + std::system_category().message(error);
}

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Moves the contents into a buffer twice as large and wipes the old one.
void grow(Bytes& buffer) {
  // A full 11-byte buffer goes straight to 4096; from 4096 on, the size doubles.
  Bytes larger(std::max<std::size_t>(buffer.size() * 2, 4096));
  std::copy(buffer.begin(), buffer.end(), larger.begin());
  wipe(buffer);
  buffer.swap(larger);
}

}  // namespace

std::expected<Bytes, std::string> read_file_bytes(const std::filesystem::path& path) {
  const FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(failure(path, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(failure(path, errno));

  // One byte more than the size, so reaching the end needs no second buffer.
  Bytes buffer(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096);
  std::size_t filled = 0;
  for (;;) {
    // There must be room before each read: a request for zero bytes returns 0 and would pass for
    // the end of the file.
    if (filled == buffer.size()) grow(buffer);
    const ssize_t got = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, since later calls may change errno.
      const int error = errno;
      wipe(buffer);
      return std::unexpected(failure(path, error));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // A 10-byte file was given 11 bytes; this drops the spare one.
  buffer.resize(filled);
  return buffer;
}

}  // namespace vx::source::detail
