/*
 * Builds the containers and fob payloads that the client's tests parse. A test encodes its fields
 * with `payload_bytes`, encrypts the result itself and passes it to `build_container`, which
 * writes the header and payload and then signs them. `fob_fields` supplies a realistic field list,
 * repeatable for a given generator state.
 */
#include "server_container.hpp"

#include <utility>

#include "test_support.hpp"
#include "vx/key_server/container_format.hpp"
#include "vx/key_server/signing_key.hpp"

namespace vx::ulvo::test {
namespace {

namespace ks = key_server;

// The fixed numbers all differ, so a parser that swaps two of these fields gives a visibly wrong
// value. The CID runs from 'C' to 'R' and repeats every 16 bytes.
ks::HeaderFields header_fields(const ContainerParts& parts) {
  ks::HeaderFields header;
  header.word4 = 0x00000102;
  header.byte20 = 0x01;
  header.word21 = 0x0203;
  header.byte23 = 0x04;
  header.checksum_algorithm = parts.checksum_algorithm;
  header.word_after_checksum = 0x05060708;
  for (std::size_t i = 0; i < ks::kCidSize; ++i) header.cid.push_back(static_cast<std::uint8_t>('C' + i % 16));
  header.header_gap = parts.gap_before_payload;
  return header;
}

}  // namespace

Bytes payload_bytes(const std::vector<Bytes>& fields) {
  auto payload = ks::encode_payload(fields, ks::PayloadWords{1, 2, 3});
  require(payload.has_value(), "encoding a payload");
  return std::move(*payload);
}

Bytes build_container(EVP_PKEY* signer, const ContainerParts& parts) {
  auto signing_key = ks::SigningKey::from_pem(private_key_pem(signer, KeyFile::Plain));
  require(signing_key.has_value(), "container signing key");
  // The length is needed before the signature exists. An RSA signature is as long as the modulus,
  // so a 2048-bit key gives 256 bytes.
  const std::size_t signature_length = parts.form == SignatureForm::Empty ? 0 : signing_key->modulus_bytes();
  auto container = ks::encode_signed_part(header_fields(parts), parts.encrypted_payload, signature_length);
  require(container.has_value(), "encoding a container");
  if (parts.form == SignatureForm::Empty) return std::move(*container);

  const auto form = parts.form == SignatureForm::Pkcs1 ? ks::SignatureForm::kPkcs1 : ks::SignatureForm::kRawDigest;
  // Signs the container as it stands, so this has to come before the signature is appended.
  const auto signature = signing_key->sign(*container, form);
  require(signature.has_value(), "signing a container");
  container->insert(container->end(), signature->begin(), signature->end());
  return std::move(*container);
}

std::vector<Bytes> fob_fields(std::mt19937& rng, ByteView dek) {
  // 32 scalar bytes, the 0x80 marker and 15 zeros make 48 bytes, three whole AES blocks.
  Bytes scalar_block = random_bytes(rng, 32);
  scalar_block.push_back(0x80);
  scalar_block.insert(scalar_block.end(), 15, 0x00);
  Bytes certificate = random_bytes(rng, 600);
  // A DER SEQUENCE header with a two-byte length: 0x0254 is 596, which with these four bytes gives
  // the 600 of the blob.
  certificate[0] = 0x30;
  certificate[1] = 0x82;
  certificate[2] = 0x02;
  certificate[3] = 0x54;
  // A braced list is evaluated left to right, so the random draws have a fixed order. Adding or
  // moving a draw changes the values drawn after it.
  return {
      random_bytes(rng, 7),                                       // UID
      random_bytes(rng, 8),                                       // FESN
      ascii("0123456789abcdef0123456789abcdef01234567"),          // SPID
      Bytes{0x01},                                                // Authenticated
      random_bytes(rng, 16),                                      // S-ENC
      random_bytes(rng, 16),                                      // S-MAC
      random_bytes(rng, 16),                                      // S-RMAC
      random_bytes(rng, 8),                                       // Host Crypto
      aes_cbc_encrypt_zero_iv(dek, scalar_block),                 // Fob Priv Key
      certificate,                                                // Fob Pub Cert
      random_bytes(rng, 16),                                      // IRK
      random_bytes(rng, 400),                                     // ICA
      random_bytes(rng, 350),                                     // ROOT
  };
}

}  // namespace vx::ulvo::test
