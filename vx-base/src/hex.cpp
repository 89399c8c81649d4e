#include "vx/base/hex.hpp"

namespace vx::hex {
namespace {

std::string encode_with(ByteView bytes, const char* digits) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string encode(ByteView bytes) { return encode_with(bytes, "0123456789abcdef"); }

std::string encode_upper(ByteView bytes) { return encode_with(bytes, "0123456789ABCDEF"); }

std::optional<Bytes> decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  int high = -1;
  for (char c : text) {
    if (is_space(c)) {
      if (high >= 0) return std::nullopt;  // whitespace inside a digit pair
      continue;
    }
    const int value = nibble(c);
    if (value < 0) return std::nullopt;
    if (high < 0) {
      high = value;
    } else {
      out.push_back(static_cast<std::uint8_t>((high << 4) | value));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

std::expected<Bytes, std::string> decode_strict(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (nibble(text[i]) < 0) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x20 && byte < 0x7f) {
        return std::unexpected("invalid character '" + std::string(1, text[i]) + "' at position " + std::to_string(i));
      }
      return std::unexpected("invalid byte 0x" + encode(Bytes{byte}) + " at position " + std::to_string(i));
    }
  }
  if (text.size() % 2 != 0) return std::unexpected(std::string("odd number of digits"));
  return decode(text).value_or(Bytes{});
}

}  // namespace vx::hex
