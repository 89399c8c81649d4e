// The container key: derived once per connection from the key server's seed and the
// configured derivation prefix, and used to open each container's payload.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"

namespace vx::ulvo {

inline constexpr std::size_t kContainerKeyLength = 32;  // AES-256
inline constexpr std::size_t kSeedValueLength = 16;

struct ContainerKey {
  SecretBytes bytes;  // 32 bytes
  [[nodiscard]] ContainerKey clone() const { return {bytes.clone()}; }
};

// The seed text to its 16-byte value: Base64, then 32 hex digits as UTF-8 text. Errors:
// "base64 decode seed: {error}", "seed is not valid UTF-8 after base64 decode",
// "seed hex must be 32 chars, got {n}", "expected 32 hex chars, got {n}" (after trimming
// white space), "hex decode error at pos {pos}: invalid digit found in string".
// A '+' leading a digit pair is read as a sign ("+f" is 0x0F).
[[nodiscard]] std::expected<SecretBytes, std::string> decode_seed(std::string_view seed_text);

// K = the first 16 bytes of SHA-256(prefix ‖ seed value); the key is AES-CMAC under K of
// "0000" ‖ 00×27 ‖ 01 00, then of "0001" ‖ 00×27 ‖ 01 00. Intermediates are wiped.
// The prefix must be 16 bytes ("seed derivation prefix must be 16 bytes").
[[nodiscard]] std::expected<ContainerKey, std::string> derive_container_key(std::string_view seed_text,
                                                                            ByteView seed_prefix);

// AES-256-CBC, zero IV, no padding removed: the plain payload is as long as the encrypted
// one. A length that is not a multiple of 16:
// "AES-256-CBC decrypt failed: AES-256-CBC decrypt: Unpad Error".
[[nodiscard]] std::expected<SecretBytes, std::string> decrypt_payload(ByteView encrypted, const ContainerKey& key);

}  // namespace vx::ulvo
