// Containers for the key server client's tests, encoded by the local key server's own
// container format and signing key, so the client's parser is checked against what the
// server sends and not against a second writer of the format.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vx/base/bytes.hpp"

namespace vx::ulvo::test {

// The plain payload: header words 1, 2 and 3, the fields, zero fill up to a whole block.
Bytes payload_bytes(const std::vector<Bytes>& fields);

enum class SignatureForm { Pkcs1, ZeroPadded, Empty };
struct ContainerParts {
  std::uint8_t checksum_algorithm = 0;
  std::size_t gap_before_payload = 0;  // bytes between the CID and the payload
  Bytes encrypted_payload;
  SignatureForm form = SignatureForm::Pkcs1;
};
// Header words 0x102, 0x01, 0x0203, 0x04 and 0x05060708 around the checksum, and a 64-byte
// CID of 'C', 'D', ...; signed by `signer` (an RSA key) unless the form is Empty.
Bytes build_container(EVP_PKEY* signer, const ContainerParts& parts);

// The 13 fields of one fob, positions 0..12, with the private key blob encrypted under `dek`
// from a 32-byte scalar with M2 padding.
std::vector<Bytes> fob_fields(std::mt19937& rng, ByteView dek);

}  // namespace vx::ulvo::test
