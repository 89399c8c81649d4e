/*
 * Writes a set of AES keys into a token through a PKCS#11 session. It first looks up each label,
 * then creates the objects, and last has the token compute their check values. A label already in
 * use stops it before anything is written, and a failed creation removes the keys written so far.
 * The session must be read-write and logged in, since the keys are private token objects.
 */
#include "key_import.hpp"

#include "token_key_set.hpp"

namespace vx::scp03::token {
namespace {

using Kind = TokenError::Kind;

// Whether a secret key of this label is in the token.
std::expected<bool, TokenError> label_taken(const Module& module, CK_SESSION_HANDLE session, const std::string& label) {
  // The search covers secret keys alone, so a certificate or public key with the same label does
  // not count as taken.
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  // CK_ATTRIBUTE holds a non-const pointer, so the label is copied. The copy has to live until the
  // search has been started.
  std::string name = label;
  CK_ATTRIBUTE match[] = {{CKA_CLASS, &secret, sizeof(secret)}, {CKA_LABEL, name.data(), name.size()}};
  CK_FUNCTION_LIST* calls = module.calls();
  if (const CK_RV rv = calls->C_FindObjectsInit(session, match, std::size(match)); rv != CKR_OK) {
    return std::unexpected(TokenError{Kind::Failed, label, call_failed("C_FindObjectsInit", rv)});
  }
  CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
  CK_ULONG count = 0;
  // One handle is enough, as the question is only whether a match exists.
  const CK_RV rv = calls->C_FindObjects(session, &found, 1, &count);
  // The search is ended before the result is checked: a session left with an active search would
  // refuse the next C_FindObjectsInit.
  calls->C_FindObjectsFinal(session);
  if (rv != CKR_OK) return std::unexpected(TokenError{Kind::Failed, label, call_failed("C_FindObjects", rv)});
  return count > 0;
}

std::expected<CK_OBJECT_HANDLE, TokenError> create_key(const Module& module, CK_SESSION_HANDLE session,
                                                       const TokenKeyImport& key) {
  // The template below stores pointers to these locals, so they must stay in scope until
  // C_CreateObject returns.
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE aes = CKK_AES;
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  // Exactly one of the two is true for either KeyUse: a Sign key gets CKA_SIGN true and
  // CKA_ENCRYPT false.
  CK_BBOOL sign = key.use == KeyUse::Sign ? CK_TRUE : CK_FALSE;
  CK_BBOOL encrypt = key.use == KeyUse::Encrypt ? CK_TRUE : CK_FALSE;
  std::string label = key.label;
  // key.key must point to a key here.
  SecretBytes value = key.key->clone();  // C_CreateObject takes no const template
  CK_ATTRIBUTE attributes[] = {
      {CKA_CLASS, &secret, sizeof(secret)},
      {CKA_KEY_TYPE, &aes, sizeof(aes)},
      {CKA_TOKEN, &yes, sizeof(yes)},
      {CKA_PRIVATE, &yes, sizeof(yes)},
      {CKA_LABEL, label.data(), label.size()},
      {CKA_VALUE, value.data(), value.size()},
      {CKA_SENSITIVE, &yes, sizeof(yes)},
      {CKA_EXTRACTABLE, &no, sizeof(no)},
      {CKA_SIGN, &sign, sizeof(sign)},
      {CKA_ENCRYPT, &encrypt, sizeof(encrypt)},
      // Nothing the station does not do with it: a card-manager key verifies, decrypts,
      // wraps, unwraps and derives nothing here.
      {CKA_VERIFY, &no, sizeof(no)},
      {CKA_DECRYPT, &no, sizeof(no)},
      {CKA_WRAP, &no, sizeof(no)},
      {CKA_UNWRAP, &no, sizeof(no)},
      {CKA_DERIVE, &no, sizeof(no)},
  };
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  const CK_RV rv = module.calls()->C_CreateObject(session, attributes, std::size(attributes), &handle);
  if (rv != CKR_OK) return std::unexpected(TokenError{Kind::Failed, key.label, call_failed("C_CreateObject", rv)});
  return handle;
}

}  // namespace

std::expected<std::vector<std::string>, TokenError> write_keys(const Module& module, CK_SESSION_HANDLE session,
                                                             std::span<const TokenKeyImport> keys) {
  // Every label is looked up before the first write, so a clash on the third key leaves the token
  // unchanged.
  for (const TokenKeyImport& key : keys) {
    auto taken = label_taken(module, session, key.label);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected(TokenError{Kind::KeyExists, key.label, {}});
  }
  // The handles are needed twice: to remove the keys after a failure and to compute the check
  // values.
  std::vector<CK_OBJECT_HANDLE> written;
  for (const TokenKeyImport& key : keys) {
    auto created = create_key(module, session, key);
    if (!created) {
      // All of a ceremony's keys or none: a half-loaded profile would be refused later anyway.
      for (const CK_OBJECT_HANDLE handle : written) module.calls()->C_DestroyObject(session, handle);
      // The caller gets the error that stopped the writing; the results of the removals are not
      // looked at.
      return std::unexpected(created.error());
    }
    written.push_back(*created);
  }
  std::vector<std::string> check_values;
  // The handles are in the order of `keys`, so each check value stands at its key's index.
  for (const CK_OBJECT_HANDLE handle : written) check_values.push_back(check_value_in_token(module, session, handle));
  return check_values;
}

}  // namespace vx::scp03::token
