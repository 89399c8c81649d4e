// Whole-file reads for the key server settings and the TLS files. Buffers that grow are
// wiped before they are released, since some of these files hold keys.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "vx/base/bytes.hpp"

namespace vx::station::ulvo::detail {

// The error is the system's text only ("No such file or directory"); callers add the path
// where their message wants it.
[[nodiscard]] std::expected<Bytes, std::string> read_file(const std::filesystem::path& path);

}  // namespace vx::station::ulvo::detail
