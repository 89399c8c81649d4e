// Reading a whole file for the container and certs folders; the error is
// "{path}: {system error text}".
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "vx/base/bytes.hpp"

namespace vx::source::detail {

// Buffers outgrown while reading are wiped, so key files leave no stray copies.
[[nodiscard]] std::expected<Bytes, std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace vx::source::detail
