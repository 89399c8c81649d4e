/*
 * Holds a profile's three static keys in process memory and does with them what a key set must:
 * derive the session keys and encrypt under K-DEK. The check values are computed once, at
 * construction. Key lengths are not enforced there, but only when a key is used.
 */
#include "vx/scp03/aes.hpp"
#include "vx/scp03/derive.hpp"
#include "vx/scp03/key_set.hpp"

namespace vx::scp03 {
namespace {

// A key that cannot encrypt, such as an empty K-DEK, gets the unknown marker instead of failing
// the construction.
std::string check_value_or_unknown(const SecretBytes& key) {
  return key_check_value(key.view()).value_or(std::string(kCheckValueUnknown));
}

KeyCheckValues check_values_of(const SecretBytes& enc, const SecretBytes& mac, const SecretBytes& dek) {
  return {check_value_or_unknown(enc), check_value_or_unknown(mac), check_value_or_unknown(dek)};
}

}  // namespace

// The base class is initialised before the members, so the check values are read from the
// parameters while these still hold the keys.
MemoryKeySet::MemoryKeySet(SecretBytes k_enc, SecretBytes k_mac, SecretBytes k_dek)
    : StaticKeySet(check_values_of(k_enc, k_mac, k_dek)),
      enc_(std::move(k_enc)),
      mac_(std::move(k_mac)),
      dek_(std::move(k_dek)) {}

std::expected<SessionKeys, ScpError> MemoryKeySet::session_keys(const Challenge& host, const Challenge& card) const {
  // K-DEK is left out, since key sets made just to open a channel have an empty one.
  for (const SecretBytes* key : {&enc_, &mac_}) {
    if (key->size() != kKeyLength) {
      return std::unexpected(ScpError::from_crypto(ScpCryptoError{ScpCryptoError::Kind::KeyLength, key->size()}));
    }
  }
  // K-MAC serves twice, and only the derivation constant makes S-MAC and S-RMAC differ.
  return SessionKeys{derive_session_key(enc_.view(), kConstantSessionEnc, host, card),
                     derive_session_key(mac_.view(), kConstantSessionMac, host, card),
                     derive_session_key(mac_.view(), kConstantSessionRmac, host, card)};
}

std::expected<SecretBytes, std::string> MemoryKeySet::encrypt_with_dek(ByteView blocks) const {
  // The input must be whole blocks, as no padding is added. An empty K-DEK is refused by the AES
  // length check.
  auto ciphertext = aes_cbc_encrypt(dek_.view(), Block{}, blocks);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  return SecretBytes::take(*ciphertext);
}

}  // namespace vx::scp03
