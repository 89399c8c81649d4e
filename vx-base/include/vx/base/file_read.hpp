// The one way files are read: the whole of one regular file, bounded. A final symbolic link
// is not followed, a FIFO, device or folder is refused without blocking, and a file over the
// cap of its kind is refused without reading it all. Buffers are wiped before release, since
// many of these files hold keys.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "vx/base/bytes.hpp"

namespace vx {

// Caps by kind of file.
inline constexpr std::size_t kKeyFileLimit = 16 * 1024;          // keys, IRKs, certificates
inline constexpr std::size_t kBundleFileLimit = 512 * 1024;      // CA bundles, chains, signing keys
inline constexpr std::size_t kConfigFileLimit = 1024 * 1024;     // settings, profiles, configuration
inline constexpr std::size_t kSystemBundleLimit = 4 * 1024 * 1024;  // the system's CA roots

struct FileReadError {
  std::string path;
  // The system's text ("No such file or directory"), "not a regular file",
  // "a symbolic link, not followed" or "larger than {n} bytes".
  std::string reason;
  // "{path}: {reason}"
  [[nodiscard]] std::string text() const { return path + ": " + reason; }
};

[[nodiscard]] std::expected<Bytes, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                                   std::size_t limit);

}  // namespace vx
