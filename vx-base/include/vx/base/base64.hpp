// Base64 with the standard alphabet and '=' padding. Decoding is strict: the length must
// be a multiple of 4, padding only at the end, unused bits of the last symbol zero.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vx/base/bytes.hpp"

namespace vx {

[[nodiscard]] std::string base64_encode(ByteView bytes);

// Errors: "invalid input length {n}", "invalid symbol '{c}' at offset {i}" (0x.. for
// bytes that do not print), "invalid padding at offset {i}",
// "invalid last symbol '{c}' at offset {i}" (unused bits set).
[[nodiscard]] std::expected<Bytes, std::string> base64_decode(std::string_view text);

}  // namespace vx
