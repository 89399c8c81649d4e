// AES-CBC decryption of whole blocks with a zero IV and no padding removal, for the
// container payload (AES-256) and the private key check (AES-128).
#pragma once

#include <expected>
#include <string>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"

namespace vx::ulvo::detail {

// The key picks AES-128 or AES-256. Causes: "Unpad Error" for a length that is not a
// multiple of 16, "invalid key length {n}", or OpenSSL's text.
[[nodiscard]] std::expected<SecretBytes, std::string> aes_cbc_decrypt_zero_iv(ByteView key, ByteView data);

}  // namespace vx::ulvo::detail
