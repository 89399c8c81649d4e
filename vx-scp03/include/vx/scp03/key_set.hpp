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
#pragma once

#include <expected>
#include <string>

#include "vx/base/secret_bytes.hpp"
#include "vx/scp03/channel.hpp"

namespace vx::scp03 {

class StaticKeySet {
 public:
  StaticKeySet() = default;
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
};

// The keys in this process's memory, in self-wiping buffers.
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
