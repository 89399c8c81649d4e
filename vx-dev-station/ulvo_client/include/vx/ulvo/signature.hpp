// The check of a container's RSA signature over its header and encrypted payload, with the
// server's public key from a PEM file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vx/base/bytes.hpp"
#include "vx/ulvo/container.hpp"
#include "vx/ulvo/spki.hpp"

namespace vx::ulvo {

// The largest modulus the RSA public operation is run for, as in OpenSSL's own RSA code.
inline constexpr std::size_t kMaxModulusBits = 16384;

// Valid when signature^e mod n, written in as many bytes as n has, is the EMSA-PKCS1-v1_5
// encoding of the SHA-256 digest of bytes 0 .. H0 + payload length, or that digest preceded
// by zero bytes. Errors: "Container signature is empty — cannot verify", "parse PEM: {error}",
// the SPKI reader's texts, "RSA modulus is zero", "RSA modulus larger than 16384 bits",
// "RSA exponent larger than the modulus",
// "RSA mismatch: dec[0..16]={first bytes, upper-case hex, space-separated} hash={digest}".
[[nodiscard]] std::expected<void, std::string> verify_container_signature(const ParsedContainer& container,
                                                                          std::string_view public_key_pem);

// The same check with the key already read (by load_signing_key).
[[nodiscard]] std::expected<void, std::string> verify_container_signature(const ParsedContainer& container,
                                                                          const RsaPublicKey& key);

// The server's signing key from its PEM file (SubjectPublicKeyInfo, RSA), read once when the
// station connects. Errors: "cannot read {path}: {reason}", "{path}: parse PEM: {error}",
// "{path}: {SPKI reader's text}".
[[nodiscard]] std::expected<RsaPublicKey, std::string> load_signing_key(const std::string& path);

// The same check over a digest and a key already read.
[[nodiscard]] std::expected<void, std::string> verify_rsa_digest(ByteView signature, const RsaPublicKey& key,
                                                                 ByteView digest);

}  // namespace vx::ulvo
