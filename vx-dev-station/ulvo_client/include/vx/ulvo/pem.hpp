// PEM (RFC 7468) blocks: reading the first block of a text whatever its label, and writing
// DER under a label in 64-character lines. Contents are held as secret bytes because the
// blocks read and written here are mostly private keys.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"

namespace vx::ulvo {

inline constexpr std::string_view kLabelPrivateKey = "PRIVATE KEY";
inline constexpr std::string_view kLabelEncryptedPrivateKey = "ENCRYPTED PRIVATE KEY";

struct PemBlock {
  std::string label;
  // RFC 1421 style "Name: value" lines before the Base64 text (legacy encrypted keys).
  std::vector<std::pair<std::string, std::string>> headers;
  SecretBytes der;
};

// The first block. Errors: "no PEM BEGIN line found", "missing END line for {label}",
// "invalid Base64 in {label} block: {error}".
[[nodiscard]] std::expected<PemBlock, std::string> parse_pem_block(std::string_view text);

// "-----BEGIN {label}-----\n", the standard Base64 of `der` in lines of at most 64
// characters, each ended by "\n", then "-----END {label}-----\n".
[[nodiscard]] SecretBytes encode_pem(std::string_view label, ByteView der);

}  // namespace vx::ulvo
