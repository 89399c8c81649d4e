// A minimal reader of an RSA SubjectPublicKeyInfo (DER): the modulus and the exponent,
// with the algorithm identifier skipped unread.
#pragma once

#include <expected>
#include <string>

#include "vx/base/bytes.hpp"

namespace vx::ulvo {

struct RsaPublicKey {
  Bytes modulus;   // big-endian, leading zero bytes removed
  Bytes exponent;  // big-endian, as encoded
};

// Definite lengths only, short or long form. Errors: "expected SEQUENCE tag",
// "expected AlgorithmIdentifier SEQUENCE", "expected BIT STRING tag",
// "ASN.1 BIT STRING length out of bounds", "expected zero unused bits",
// "expected inner SEQUENCE", "expected INTEGER (n)", "expected INTEGER (e)",
// "ASN.1 length truncated" (length bytes or content past the data),
// "unexpected end of ASN.1" (no length byte).
[[nodiscard]] std::expected<RsaPublicKey, std::string> read_rsa_spki(ByteView der);

}  // namespace vx::ulvo
