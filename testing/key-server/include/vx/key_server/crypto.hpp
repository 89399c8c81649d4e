// The symmetric primitives the key server needs, on OpenSSL: AES-CMAC, AES-CBC without
// padding, hashes and the random source. Failures are texts; they only happen when OpenSSL
// itself fails or a key has the wrong length.
#pragma once

#include <expected>
#include <string>

#include "vx/key_server/bytes.hpp"

namespace vx::key_server {

// AES-CMAC (NIST SP 800-38B); the key is 16, 24 or 32 bytes.
[[nodiscard]] std::expected<Bytes, std::string> aes_cmac(ByteView key, ByteView message);

// AES in CBC mode with a zero IV and no padding; data must be whole 16-byte blocks.
[[nodiscard]] std::expected<Bytes, std::string> aes_cbc_encrypt(ByteView key, ByteView data);
[[nodiscard]] std::expected<Bytes, std::string> aes_cbc_decrypt(ByteView key, ByteView data);

// Hash by OpenSSL name ("SHA256", "SHA384", "SHA512", "SHA3-512", "SHA1").
[[nodiscard]] std::expected<Bytes, std::string> digest(std::string_view algorithm, ByteView data);
[[nodiscard]] Bytes sha256(ByteView data);

// From the operating system's cryptographic random source.
[[nodiscard]] std::expected<Bytes, std::string> random_bytes(std::size_t count);

// "{what}: " followed by the texts of OpenSSL's error queue (which it empties).
[[nodiscard]] std::string openssl_error(std::string_view what);

}  // namespace vx::key_server
