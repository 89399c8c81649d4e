// Hexadecimal codecs: byte strings are lower-case without separators; status words and
// single bytes in messages are upper-case.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vx/base/bytes.hpp"

namespace vx::hex {

// Lower-case, no separators: "00a4040000".
[[nodiscard]] std::string encode(ByteView bytes);
// Upper-case, no separators: "6A82".
[[nodiscard]] std::string encode_upper(ByteView bytes);
// Accepts either case; ASCII whitespace between digit pairs is ignored. Odd digit counts
// and non-hex characters give nothing.
[[nodiscard]] std::optional<Bytes> decode(std::string_view text);
// Digits only (either case), no separators; the error says what is wrong:
// "odd number of digits" or "invalid character 'g' at position 3".
[[nodiscard]] std::expected<Bytes, std::string> decode_strict(std::string_view text);

}  // namespace vx::hex
