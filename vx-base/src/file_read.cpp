#include "vx/base/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "vx/base/secret_bytes.hpp"
#include "vx/base/unique_fd.hpp"

namespace vx {

std::expected<Bytes, FileReadError> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  const auto failure = [&](std::string reason) { return std::unexpected(FileReadError{path.string(), std::move(reason)}); };
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    const int error = errno;
    if (error == ELOOP) return failure("a symbolic link, not followed");
    return failure(std::system_category().message(error));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return failure(std::system_category().message(errno));
  if (!S_ISREG(info.st_mode)) return failure("not a regular file");
  const auto too_large = [&] { return failure(fmt::format("larger than {} bytes", limit)); };
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) return too_large();

  // One byte more than the size, so the end is seen without growing; a file that grows
  // while it is read grows the buffer, never past one byte more than allowed.
  Bytes buffer(std::min(limit, static_cast<std::size_t>(info.st_size)) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == buffer.size()) {
      if (buffer.size() > limit) {
        wipe(buffer);
        return too_large();
      }
      Bytes larger(std::min(limit + 1, 2 * buffer.size()));
      std::copy(buffer.begin(), buffer.end(), larger.begin());
      wipe(buffer);
      buffer.swap(larger);
    }
    const ssize_t got = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      wipe(buffer);
      return failure(std::system_category().message(error));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  buffer.resize(filled);
  return buffer;
}

}  // namespace vx
