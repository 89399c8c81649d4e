/*
 * Turns the IRK file's text into secret bytes by trimming, decoding and then checking the size.
 * Blank text decodes to zero bytes, so it fails on size, not as bad Base64.
 */
#include <fmt/format.h>

#include "vx/base/base64.hpp"
#include "vx/source/container_parsers.hpp"
#include "vx/base/text.hpp"

namespace vx::source {

std::expected<SecretBytes, std::string> irk_from_text(std::string_view file_text) {
  auto decoded = base64_decode(trim_white_space(file_text));
  if (!decoded) return std::unexpected("base64 decode: " + decoded.error());
  SecretBytes irk = SecretBytes::take(*decoded);
  if (irk.size() != kIrkLength) return std::unexpected(fmt::format("IRK must be 16 bytes, got {}", irk.size()));
  return irk;
}

}  // namespace vx::source
