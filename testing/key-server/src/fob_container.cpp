/*
 * Builds a complete signed container for one fob request. build_fob_container derives the session
 * keys, makes a fresh fob key with its certificate, packs everything into the payload fields,
 * encrypts them, adds the header and signs the result. The faults argument bends single steps on
 * request, so that tests can obtain containers that are wrong in one chosen way. The order is
 * fixed by the layout: the checksum covers the encrypted payload, and the signature covers the
 * header and that payload.
 */
#include "vx/key_server/fob_container.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "ossl.hpp"
#include "vx/key_server/container_format.hpp"
#include "vx/key_server/crypto.hpp"

namespace vx::key_server {

namespace {

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Static keys that differ from the bundle's in every byte, for "wrong session keys".
StaticKeys other_keys(const StaticKeys& keys) {
  auto flip = [](const Bytes& key) {
    Bytes out = key;
    // XOR with a non-zero constant changes a byte whatever its value, which a random replacement
    // key could not promise.
    for (auto& byte : out) byte ^= 0xA5;
    return out;
  };
  return StaticKeys(flip(keys.enc), flip(keys.mac), flip(keys.dek));
}

// Encrypts the private scalar under the DEK. The plaintext is 48 bytes because 32 bytes of scalar
// and the 0x80 marker need 33, which rounds up to three AES blocks.
std::expected<Bytes, std::string> private_key_field(const Secret& scalar, const Bytes& dek, PrivateKeyBlob form) {
  Secret plain(48);
  // The faulty form drops the last scalar byte and puts the marker at index 31 instead of 32.
  std::size_t data_length = form == PrivateKeyBlob::kPaddingAt31 ? 31 : 32;
  std::copy_n(scalar.view().begin(), data_length, plain.span().begin());
  plain[data_length] = 0x80;
  // Works on a copy, so that the wrong-DEK form leaves the bundle's key as it was.
  Bytes key = dek;
  if (form == PrivateKeyBlob::kWrongDek) {
    for (auto& byte : key) byte ^= 0x3C;
  }
  auto encrypted = aes_cbc_encrypt(key, plain.view());
  wipe(key);
  if (!encrypted) return std::unexpected(encrypted.error());
  // Cuts the ciphertext after encryption, which removes the third block, the one that holds the
  // marker.
  if (form == PrivateKeyBlob::kShort) encrypted->resize(32);
  return encrypted;
}

}  // namespace

// Reads the UID as a big-endian number and keeps its last ten decimal digits, padded with zeros on
// the left. UID 04 D2 is 1234 and gives "0000001234"; FF FF FF FF FF is 1099511627775 and gives
// "9511627775". Different UIDs can therefore share a result.
std::string fesn_for_uid(ByteView uid) {
  const ossl::Bn number(BN_bin2bn(uid.data(), static_cast<int>(uid.size()), nullptr));
  char* decimal = number ? BN_bn2dec(number.get()) : nullptr;
  std::string digits = decimal != nullptr ? decimal : "0";
  OPENSSL_free(decimal);
  if (digits.size() > 10) digits = digits.substr(digits.size() - 10);
  return std::string(10 - digits.size(), '0') + digits;
}

std::string spid_for_uid(ByteView uid) {
  // Hashes hex made from the UID bytes, so the letter case used in the request has no influence.
  // The result has 40 digits, and a failed digest yields 40 zeros.
  const std::string input = "vx-spid:" + to_hex(uid);
  auto hash = digest("SHA1", as_bytes(input));
  return hash ? to_hex(*hash) : std::string(40, '0');
}

std::expected<BuiltContainer, std::string> build_fob_container(const FobRequest& request,
                                                               const ContainerMaterials& materials,
                                                               const ContainerFaults& faults) {
  if (materials.keys == nullptr || materials.container_key == nullptr || materials.signer == nullptr ||
      materials.pki == nullptr) {
    return std::unexpected("container materials incomplete");
  }
  const StaticKeys& bundle = *materials.keys;

  // Session keys of the fob's exchange, or of other static keys on request.
  const StaticKeys session_source = faults.wrong_session_keys ? other_keys(bundle) : bundle;
  auto session = derive_session_keys(session_source, request.host_challenge, request.card_challenge);
  if (!session) return std::unexpected(session.error());
  // Computed from the same session keys that go into the payload, so under the wrong-keys fault
  // the cryptogram and the keys still agree with each other.
  auto host_crypto = host_cryptogram(session->s_mac.view(), request.host_challenge, request.card_challenge);
  if (!host_crypto) return std::unexpected(host_crypto.error());

  auto fob_key = generate_fob_key();
  if (!fob_key) return std::unexpected(fob_key.error());
  BuiltContainer built;
  built.fesn = fesn_for_uid(request.uid);
  built.spid = spid_for_uid(request.uid);
  auto device_cert = materials.pki->issue_device_certificate(fob_key->key.get(), "VX fob " + built.fesn,
                                                             request.uid_text);
  if (!device_cert) return std::unexpected(device_cert.error());
  // Takes the DEK of the real bundle even when the session keys are wrong on purpose, which keeps
  // the two faults independent.
  auto private_key = private_key_field(fob_key->scalar, bundle.dek, faults.private_key);
  if (!private_key) return std::unexpected(private_key.error());
  auto irk = random_bytes(16);
  if (!irk) return std::unexpected(irk.error());

  std::vector<Bytes> fields(kFieldCount);
  fields[kFieldUid] = request.uid;
  fields[kFieldFesn] = text_bytes(built.fesn);
  fields[kFieldSpid] = text_bytes(built.spid);
  fields[kFieldAuthenticated] = Bytes{0x01};
  fields[kFieldSEnc] = Bytes(session->s_enc.view().begin(), session->s_enc.view().end());
  fields[kFieldSMac] = Bytes(session->s_mac.view().begin(), session->s_mac.view().end());
  fields[kFieldSRmac] = Bytes(session->s_rmac.view().begin(), session->s_rmac.view().end());
  fields[kFieldHostCryptogram] = std::move(*host_crypto);
  fields[kFieldPrivateKey] = std::move(*private_key);
  fields[kFieldDeviceCert] = std::move(*device_cert);
  fields[kFieldIrk] = std::move(*irk);
  fields[kFieldIcaCert] = materials.pki->ica_der();
  fields[kFieldRootCert] = materials.pki->root_der();
  // The minimum means that the fault can only drop fields from the end, never add empty ones;
  // extra fields come from the loop below.
  fields.resize(std::min(faults.field_count, fields.size()));
  for (std::size_t i = 0; i < faults.unknown_fields; ++i) fields.push_back(text_bytes("unknown field"));

  // The field count is taken after the faults were applied, so it matches the list that is really
  // encoded.
  auto plain = encode_payload(fields, PayloadWords{1, static_cast<std::uint32_t>(fields.size()), 0});
  // The fields hold session keys in the clear. They are wiped before the result is checked, so the
  // error path is covered too.
  for (auto& field : fields) wipe(field);
  if (!plain) return std::unexpected(plain.error());
  // The fault flips a bit in a clone; the container key in the materials is shared and must stay
  // intact.
  Secret payload_key = materials.container_key->clone();
  if (faults.wrong_payload_key) payload_key[0] ^= 0x01;
  auto encrypted = aes_cbc_encrypt(payload_key.view(), *plain);
  wipe(*plain);
  if (!encrypted) return std::unexpected(encrypted.error());

  HeaderFields header;
  header.word21 = materials.type_word;
  header.checksum_algorithm = faults.checksum_algorithm;
  header.word_after_checksum = materials.sequence;
  // Cutting the CID here keeps a long one from being refused by encode_signed_part.
  header.cid = text_bytes(materials.cid.substr(0, kCidSize));
  // The signature length must be known before signing, because it is part of the header being
  // signed; the signer's modulus size supplies it.
  auto signed_part = encode_signed_part(header, *encrypted, materials.signer->modulus_bytes());
  if (!signed_part) return std::unexpected(signed_part.error());
  auto signature = materials.signer->sign(*signed_part, faults.signature_form);
  if (!signature) return std::unexpected(signature.error());
  // Flipped after signing, so header, payload and checksum stay correct and only the signature
  // fails.
  if (faults.bad_signature) signature->back() ^= 0x01;

  built.bytes = std::move(*signed_part);
  built.bytes.insert(built.bytes.end(), signature->begin(), signature->end());
  return built;
}

}  // namespace vx::key_server
