// One token session holding the three static keys of a profile: the key set of one thread.
#pragma once

#include <memory>
#include <string>

#include "pkcs11.hpp"
#include "vx/scp03/key_set.hpp"

namespace vx::scp03::token {

// The one object `uri` names in the session's token, checked: a secret 16-byte AES key,
// sensitive and not extractable, allowed `use`.
[[nodiscard]] std::expected<CK_OBJECT_HANDLE, TokenError> find_key(const Module& module, CK_SESSION_HANDLE session,
                                                                   const Pkcs11Uri& uri, KeyUse use);

// The key's check value computed in the token (C_Encrypt, CKM_AES_ECB), or kCheckValueUnknown
// for a key that may not encrypt. Its CKA_CHECK_VALUE is no stand-in: PKCS#11 computes that
// over a block of zeros, not the block of 0x01 the records and custodians' sheets use.
[[nodiscard]] std::string check_value_in_token(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);

class TokenKeySet final : public StaticKeySet {
 public:
  struct Handles {
    CK_OBJECT_HANDLE enc = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE mac = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE dek = CK_INVALID_HANDLE;
  };
  // Takes the session: it is closed with the key set.
  TokenKeySet(std::shared_ptr<Module> module, CK_SESSION_HANDLE session, std::string token, Handles keys,
              KeyCheckValues check_values);
  ~TokenKeySet() override;

  [[nodiscard]] std::expected<SessionKeys, ScpError> session_keys(const Challenge& host,
                                                                  const Challenge& card) const override;
  [[nodiscard]] std::expected<SecretBytes, std::string> encrypt_with_dek(ByteView blocks) const override;

 private:
  // CMAC(key, derivation data with `constant`, L 0x0080), computed in the token.
  [[nodiscard]] std::expected<SecretBytes, ScpError> derive(CK_OBJECT_HANDLE key, std::uint8_t constant,
                                                            const Challenge& host, const Challenge& card) const;

  std::shared_ptr<Module> module_;
  CK_SESSION_HANDLE session_;
  std::string token_;
  Handles keys_;
};

}  // namespace vx::scp03::token
