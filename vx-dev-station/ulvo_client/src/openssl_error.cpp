/*
 * Turns the oldest queued OpenSSL error into text: its short reason if one is known, otherwise the
 * full formatted line, cut to fit 256 bytes.
 */
#include "openssl_error.hpp"

#include <openssl/err.h>

#include <array>

namespace vx::ulvo::detail {

std::string openssl_error(std::string_view fallback) {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return std::string(fallback);
  if (const char* reason = ERR_reason_error_string(first); reason != nullptr) return reason;
  std::array<char, 256> text{};
  ERR_error_string_n(first, text.data(), text.size());
  return text.data();
}

}  // namespace vx::ulvo::detail
