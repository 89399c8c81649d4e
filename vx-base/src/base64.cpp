#include "vx/base/base64.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace vx {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string describe(char c) {
  const auto byte = static_cast<std::uint8_t>(c);
  if (byte >= 0x21 && byte <= 0x7E) return fmt::format("'{}'", c);
  return fmt::format("0x{:02X}", byte);
}

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return std::unexpected(fmt::format("invalid input length {}", n));
  std::size_t padding = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '=') {
      // Only the last one or two characters may be padding, and nothing but padding
      // follows it.
      if (i + 2 < n || (i + 2 == n && text[n - 1] != '=')) {
        return std::unexpected(fmt::format("invalid padding at offset {}", i));
      }
      padding = n - i;
      break;
    }
    if (symbol_value(c) < 0) {
      return std::unexpected(fmt::format("invalid symbol {} at offset {}", describe(c), i));
    }
  }
  if (padding > 0) {
    // The last symbol before the padding must not carry bits that do not fit a byte.
    const std::size_t last = n - padding - 1;
    const int unused_mask = padding == 2 ? 0x0F : 0x03;
    if ((symbol_value(text[last]) & unused_mask) != 0) {
      return std::unexpected(fmt::format("invalid last symbol {} at offset {}", describe(text[last]), last));
    }
  }

  Bytes out;
  out.reserve(n / 4 * 3 - padding);
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t group = 0;
    std::size_t symbols = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      group <<= 6;
      if (text[i + k] != '=') {
        group |= static_cast<std::uint32_t>(symbol_value(text[i + k]));
        ++symbols;
      }
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (symbols == 4) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace vx
