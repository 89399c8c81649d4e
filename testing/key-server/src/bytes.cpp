/*
 * Keeps secret bytes in a holder that overwrites them before letting go, and converts bytes to and
 * from text. The destructor and both moves of Secret go through wipe(), which ends in
 * OPENSSL_cleanse.
 */
#include "vx/key_server/bytes.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vx::key_server {

Secret::~Secret() { wipe(); }

// The source is wiped and cleared after the move, so it is left empty.
Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.wipe();
  other.bytes_.clear();
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // The old bytes must be overwritten before the assignment releases their buffer. The self-move
    // test above keeps this from destroying the value being moved.
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
    other.bytes_.clear();
  }
  return *this;
}

void Secret::wipe() { key_server::wipe(span()); }

void wipe(std::span<std::uint8_t> bytes) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// "4f" gives 4 * 16 + 15 = 79. Odd length or a non-hex character gives nullopt, but empty text
// gives empty Bytes, so callers that need a length must test it.
std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

// Empty text passes, so length is the caller's concern.
bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string to_base64(ByteView bytes) {
  if (bytes.empty()) return {};
  // Four characters for each started group of three bytes: 16 bytes need 4 * (18 / 3) = 24.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string to_base64url(ByteView bytes) {
  // Padding is dropped, so 16 bytes give 22 characters instead of 24.
  std::string text = to_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

}  // namespace vx::key_server
