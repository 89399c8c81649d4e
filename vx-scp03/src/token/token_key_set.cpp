/*
 * Finds AES keys in a token, refuses those whose attributes do not fit, and computes with them by
 * handle, so the static key values stay in the token. find_key returns a handle after key_facts
 * has read what the token says of the key; check_value_in_token encrypts one block for a check
 * value. A TokenKeySet then owns one session and its key handles: session_keys derives through
 * C_Sign, encrypt_with_dek works through C_Encrypt. The calls come in init-and-finish pairs on
 * that one session, so calls on one object must not overlap between threads.
 */
#include "token_key_set.hpp"

#include <fmt/format.h>

#include "vx/scp03/derive.hpp"
#include "vx/scp03/key_check_value.hpp"

namespace vx::scp03::token {
namespace {

using Kind = TokenError::Kind;

// The attributes of a key that say what it is and whether it may leave the token.
struct KeyFacts {
  // The starting values are ones find_key refuses, so an attribute the token leaves unwritten
  // cannot make a key pass.
  CK_KEY_TYPE key_type = 0;
  CK_ULONG value_len = 0;
  CK_BBOOL sensitive = CK_FALSE;
  CK_BBOOL extractable = CK_TRUE;
  CK_BBOOL allowed = CK_FALSE;  // CKA_SIGN or CKA_ENCRYPT, after its use
};

std::expected<KeyFacts, TokenError> key_facts(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                              KeyUse use, const std::string& name) {
  KeyFacts facts;
  // The token writes straight into facts, one attribute per field; the last entry asks about
  // signing or encrypting, according to `use`.
  CK_ATTRIBUTE wanted[] = {
      {CKA_KEY_TYPE, &facts.key_type, sizeof(facts.key_type)},
      {CKA_VALUE_LEN, &facts.value_len, sizeof(facts.value_len)},
      {CKA_SENSITIVE, &facts.sensitive, sizeof(facts.sensitive)},
      {CKA_EXTRACTABLE, &facts.extractable, sizeof(facts.extractable)},
      {use == KeyUse::Sign ? CKA_SIGN : CKA_ENCRYPT, &facts.allowed, sizeof(facts.allowed)},
  };
  const CK_RV rv = module.calls()->C_GetAttributeValue(session, key, wanted, std::size(wanted));
  // A token that does not know an attribute says so in its length; a key whose extractability
  // cannot be told is taken as extractable (the defaults above).
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE) {
    return std::unexpected(TokenError{Kind::Failed, name, call_failed("C_GetAttributeValue", rv)});
  }
  // With the two tolerated return codes the other attributes are still filled in, so each is
  // judged by its own length. Key type and length need no case here, since find_key refuses them
  // at their starting 0.
  for (const CK_ATTRIBUTE& attribute : wanted) {
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      if (attribute.type == CKA_SENSITIVE) facts.sensitive = CK_FALSE;
      if (attribute.type == CKA_EXTRACTABLE) facts.extractable = CK_TRUE;
      if (attribute.type == CKA_SIGN || attribute.type == CKA_ENCRYPT) facts.allowed = CK_FALSE;
    }
  }
  return facts;
}

}  // namespace

std::expected<CK_OBJECT_HANDLE, TokenError> find_key(const Module& module, CK_SESSION_HANDLE session,
                                                     const Pkcs11Uri& uri, KeyUse use) {
  const std::string name = uri.key_name();
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  // Copies, because CK_ATTRIBUTE takes non-const pointers; they must live until C_FindObjectsInit
  // has read them through match. A URI with both object and id has to match on both.
  std::string label = uri.object.value_or("");
  Bytes id = uri.id.value_or(Bytes{});
  std::vector<CK_ATTRIBUTE> match{{CKA_CLASS, &secret, sizeof(secret)}};
  if (uri.object) match.push_back({CKA_LABEL, label.data(), label.size()});
  if (uri.id) match.push_back({CKA_ID, id.data(), id.size()});

  CK_FUNCTION_LIST* calls = module.calls();
  if (const CK_RV rv = calls->C_FindObjectsInit(session, match.data(), match.size()); rv != CKR_OK) {
    return std::unexpected(TokenError{Kind::Failed, name, call_failed("C_FindObjectsInit", rv)});
  }
  // Room for two handles is enough to tell one match from several: with three matching keys count
  // is 2 and the result is KeyAmbiguous.
  CK_OBJECT_HANDLE found[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
  CK_ULONG count = 0;
  const CK_RV rv = calls->C_FindObjects(session, found, std::size(found), &count);
  // Ends the search before the result is looked at; one left open would make the next
  // C_FindObjectsInit in this session fail.
  calls->C_FindObjectsFinal(session);
  if (rv != CKR_OK) return std::unexpected(TokenError{Kind::Failed, name, call_failed("C_FindObjects", rv)});
  if (count == 0) return std::unexpected(TokenError{Kind::KeyNotFound, name, {}});
  if (count > 1) return std::unexpected(TokenError{Kind::KeyAmbiguous, name, {}});

  const auto facts = key_facts(module, session, found[0], use, name);
  if (!facts) return std::unexpected(facts.error());
  // A key must be both sensitive and not extractable, and failing either gives KeyExtractable.
  // This comes before type, length and use, so an extractable key of the wrong type is reported as
  // extractable.
  if (facts->sensitive != CK_TRUE || facts->extractable != CK_FALSE) {
    return std::unexpected(TokenError{Kind::KeyExtractable, name, {}});
  }
  // The length is in bytes: an AES-256 key has 32 and is refused. The search does not filter by
  // type, so such a key is reported as unusable rather than not found.
  if (facts->key_type != CKK_AES || facts->value_len != kKeyLength) {
    return std::unexpected(TokenError{Kind::KeyUnusable, name, "is not a 16-byte AES key"});
  }
  if (facts->allowed != CK_TRUE) {
    return std::unexpected(TokenError{Kind::KeyUnusable, name, use == KeyUse::Sign ? "may not sign" : "may not encrypt"});
  }
  return found[0];
}

// Gives kCheckValueUnknown instead of an error, so a key that may sign but not encrypt does not
// keep TokenAccess::open from succeeding.
std::string check_value_in_token(const Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  const std::string unknown(kCheckValueUnknown);
  CK_BBOOL may_encrypt = CK_FALSE;
  CK_ATTRIBUTE wanted{CKA_ENCRYPT, &may_encrypt, sizeof(may_encrypt)};
  CK_FUNCTION_LIST* calls = module.calls();
  if (calls->C_GetAttributeValue(session, key, &wanted, 1) != CKR_OK || may_encrypt != CK_TRUE) return unknown;
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  if (calls->C_EncryptInit(session, &ecb, key) != CKR_OK) return unknown;
  Block plain = check_value_block();
  Block out{};
  // Goes in as the room in out and comes back as the number of bytes written, which is why it is
  // tested after the call.
  CK_ULONG length = out.size();
  if (calls->C_Encrypt(session, plain.data(), plain.size(), out.data(), &length) != CKR_OK || length != out.size()) {
    return unknown;
  }
  return check_value_text(out);
}

// Takes over the session, which the destructor closes; the caller must not close it as well.
TokenKeySet::TokenKeySet(std::shared_ptr<Module> module, CK_SESSION_HANDLE session, std::string token, Handles keys,
                         KeyCheckValues check_values)
    : StaticKeySet(std::move(check_values)),
      module_(std::move(module)),
      session_(session),
      token_(std::move(token)),
      keys_(keys) {}

// module_ is destroyed after this body has run, so the function list is still there for the call.
TokenKeySet::~TokenKeySet() { module_->calls()->C_CloseSession(session_); }

// AES-CMAC gives 16 bytes, exactly the 128 bits that 0x0080 states in the derivation data, so one
// C_Sign makes a whole key. Unlike the static key, the result comes out of the token into this
// process.
std::expected<SecretBytes, ScpError> TokenKeySet::derive(CK_OBJECT_HANDLE key, std::uint8_t constant,
                                                         const Challenge& host, const Challenge& card) const {
  CK_FUNCTION_LIST* calls = module_->calls();
  CK_MECHANISM cmac{CKM_AES_CMAC, nullptr, 0};
  if (const CK_RV rv = calls->C_SignInit(session_, &cmac, key); rv != CKR_OK) {
    return std::unexpected(ScpError::keys(fmt::format("token {}: {}", token_, call_failed("C_SignInit", rv))));
  }
  auto data = derivation_data(constant, 0x0080, host, card);
  SecretBytes out(kKeyLength);
  CK_ULONG length = out.size();
  const CK_RV rv = calls->C_Sign(session_, data.data(), data.size(), out.data(), &length);
  // Done before the result is tested, so the failure returns below leave no derivation data behind
  // either.
  wipe(data);
  if (rv != CKR_OK) return std::unexpected(ScpError::keys(fmt::format("token {}: {}", token_, call_failed("C_Sign", rv))));
  if (length != kKeyLength) {
    return std::unexpected(ScpError::keys(fmt::format("token {}: C_Sign gave {} bytes, not 16", token_, length)));
  }
  return out;
}

// S-MAC and S-RMAC come from the same static key and the same challenges; the constant alone sets
// them apart. The DEK takes no part. The first failure ends the derivation.
std::expected<SessionKeys, ScpError> TokenKeySet::session_keys(const Challenge& host, const Challenge& card) const {
  auto s_enc = derive(keys_.enc, kConstantSessionEnc, host, card);
  if (!s_enc) return std::unexpected(std::move(s_enc.error()));
  auto s_mac = derive(keys_.mac, kConstantSessionMac, host, card);
  if (!s_mac) return std::unexpected(std::move(s_mac.error()));
  auto s_rmac = derive(keys_.mac, kConstantSessionRmac, host, card);
  if (!s_rmac) return std::unexpected(std::move(s_rmac.error()));
  return SessionKeys{std::move(*s_enc), std::move(*s_mac), std::move(*s_rmac)};
}

std::expected<SecretBytes, std::string> TokenKeySet::encrypt_with_dek(ByteView blocks) const {
  // CKM_AES_CBC adds no padding: 32 bytes pass as two blocks, while 20 leave a remainder of 4 and
  // are refused before the token is asked.
  if (blocks.size() % 16 != 0) return std::unexpected(std::string("AES-CBC input is not whole blocks"));
  CK_FUNCTION_LIST* calls = module_->calls();
  // Each call starts from the same zero IV, so calls do not chain and equal input under one key
  // gives equal output.
  std::uint8_t zero_iv[16] = {};
  CK_MECHANISM cbc{CKM_AES_CBC, zero_iv, sizeof(zero_iv)};
  if (const CK_RV rv = calls->C_EncryptInit(session_, &cbc, keys_.dek); rv != CKR_OK) {
    return std::unexpected(fmt::format("token {}: {}", token_, call_failed("C_EncryptInit", rv)));
  }
  // The plain blocks are copied: C_Encrypt's input is not const.
  SecretBytes plain(blocks);
  SecretBytes out(blocks.size());
  CK_ULONG length = out.size();
  const CK_RV rv = calls->C_Encrypt(session_, plain.data(), plain.size(), out.data(), &length);
  if (rv != CKR_OK) return std::unexpected(fmt::format("token {}: {}", token_, call_failed("C_Encrypt", rv)));
  // Without padding the output is as long as the input; any other length is an error rather than a
  // result cut short or padded with leftover bytes.
  if (length != blocks.size()) {
    return std::unexpected(fmt::format("token {}: C_Encrypt gave {} bytes for {}", token_, length, blocks.size()));
  }
  return out;
}

}  // namespace vx::scp03::token
