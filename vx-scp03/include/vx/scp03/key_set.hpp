// The card manager's static keys (K-ENC, K-MAC, K-DEK), used only through what is computed
// with them: the session keys of a channel and the payload encrypted under K-DEK. A back end
// may so keep the keys where they cannot be read: MemoryKeySet holds them in memory, a token
// back end (token_keys.hpp) has a PKCS#11 token compute with them.
//
//   MemoryKeySet keys(SecretBytes(k_enc), SecretBytes(k_mac), SecretBytes(k_dek));
//   auto channel = open(exchange, 0x00, keys, kLevelCMac);          // channel.hpp
//   auto cipher = keys.encrypt_with_dek(padded_blocks);
//
// A key set is used by one thread at a time (a token back end holds one token session).
//
// Each set knows which keys it holds, for the records: the label its owner gives it (a key
// profile's) and the keys' check values, computed once when the set is made or opened.
#pragma once

#include <expected>
#include <string>

#include "vx/base/secret_bytes.hpp"
#include "vx/scp03/channel.hpp"
#include "vx/scp03/key_check_value.hpp"

namespace vx::scp03 {

// Names the keys of a set, never holding one of their bytes.
struct KeySetIdentity {
  std::string label;  // empty: keys of no profile
  KeyCheckValues check_values;
  bool operator==(const KeySetIdentity&) const = default;
};

class StaticKeySet {
 public:
  explicit StaticKeySet(KeyCheckValues check_values = {}) : identity_{{}, std::move(check_values)} {}
  StaticKeySet(const StaticKeySet&) = delete;
  StaticKeySet& operator=(const StaticKeySet&) = delete;
  virtual ~StaticKeySet() = default;

  // S-ENC = CMAC(K-ENC, derivation data 04), S-MAC = CMAC(K-MAC, 06), S-RMAC = CMAC(K-MAC, 07),
  // each over the 32 bytes of derivation_data() with L 0x0080. Errors: Crypto KeyLength (a key
  // that is not 16 bytes), Keys (the back end could not compute: "keys: {text}").
  [[nodiscard]] virtual std::expected<SessionKeys, ScpError> session_keys(const Challenge& host,
                                                                          const Challenge& card) const = 0;

  // AES-128-CBC under K-DEK with a zero IV over whole blocks (the caller pads). The error is
  // the back end's text.
  [[nodiscard]] virtual std::expected<SecretBytes, std::string> encrypt_with_dek(ByteView blocks) const = 0;

  [[nodiscard]] const KeySetIdentity& identity() const { return identity_; }
  void set_label(std::string label) { identity_.label = std::move(label); }

 private:
  KeySetIdentity identity_;
};

// The keys in this process's memory, in self-wiping buffers. A key that is not 16 bytes has
// an unknown check value.
class MemoryKeySet final : public StaticKeySet {
 public:
  MemoryKeySet(SecretBytes k_enc, SecretBytes k_mac, SecretBytes k_dek);

  [[nodiscard]] std::expected<SessionKeys, ScpError> session_keys(const Challenge& host,
                                                                  const Challenge& card) const override;
  // "AES key must be 16 bytes", "AES-CBC input is not whole blocks", ...
  [[nodiscard]] std::expected<SecretBytes, std::string> encrypt_with_dek(ByteView blocks) const override;

 private:
  SecretBytes enc_;
  SecretBytes mac_;
  SecretBytes dek_;
};

}  // namespace vx::scp03
