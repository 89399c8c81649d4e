// Static keys that never leave a PKCS#11 token: the token derives the session keys
// (C_Sign with CKM_AES_CMAC over the derivation data) and encrypts under K-DEK (C_Encrypt,
// CKM_AES_CBC with a zero IV); only the session keys come out.
//
//   TokenAccess::process().set_pin_source(...);         // once, before the first open
//   auto keys = TokenAccess::process().open(refs);     // on the thread that will use them
//   auto channel = scp03::open(exchange, 0x00, **keys, kLevelCMac);
//
// The module is loaded at run time (dlopen) from the absolute path the refs name and stays
// loaded, and each token logged in, until the process ends. Every open() starts a token
// session of its own, used by the calling thread only and closed with the key set. The keys
// are found by the URIs' attributes and must be 16-byte AES keys that are sensitive and not
// extractable, allowed to sign (K-ENC, K-MAC) or to encrypt (K-DEK).
//
// Keys come into a token through import_aes_keys(): a key ceremony's keys, written once as
// token objects the token never lets out again.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx/base/secret_bytes.hpp"
#include "vx/scp03/key_set.hpp"
#include "vx/scp03/pkcs11_uri.hpp"

namespace vx::scp03 {

// The three keys of one key profile, in one token, and the module that reaches it.
struct TokenKeyRefs {
  std::string module;  // absolute file name of the PKCS#11 module
  Pkcs11Uri enc;
  Pkcs11Uri mac;
  Pkcs11Uri dek;
  bool operator==(const TokenKeyRefs&) const = default;
};

// What a key in a token is for: the CMAC of the derivation (sign: K-ENC, K-MAC) or the
// payload (encrypt: K-DEK).
enum class KeyUse : std::uint8_t { Sign, Encrypt };

struct TokenError {
  enum class Kind : std::uint8_t {
    ModuleMissing,   // the module file cannot be loaded
    ModuleFailed,    // it loaded but does not work as a PKCS#11 module
    TokenAbsent,     // no slot holds a token the URI matches
    NoPin,           // the PIN source gave none
    WrongPin,
    PinLocked,
    KeyNotFound,
    KeyAmbiguous,    // more than one object matches the URI
    KeyExtractable,  // the token would let the key's value out (not sensitive, or extractable)
    KeyUnusable,     // not a 16-byte AES key, or not allowed the operation it is for
    KeyExists,       // a key to be written has the label of one the token holds
    Failed,          // a token call failed
  };
  Kind kind = Kind::Failed;
  std::string subject;  // the module path, token label or key name the text names
  std::string detail;

  // "PKCS#11 module {subject} cannot be loaded: {detail}", "PKCS#11 module {subject}: {detail}",
  // "token {subject} is not present", "no PIN for token {subject}: {detail}", "wrong PIN for
  // token {subject}", "the PIN of token {subject} is locked", "token key {subject} not found",
  // "token key {subject} names more than one key", "token key {subject} is extractable",
  // "token key {subject} {detail}", "token key {subject} exists already", "token {subject}: {detail}"
  [[nodiscard]] std::string text() const;
};

// One key to write into a token: its value (16 bytes, the caller's, read and not kept), the
// label it is found by, and what it may do.
struct TokenKeyImport {
  std::string label;
  const SecretBytes* key = nullptr;
  KeyUse use = KeyUse::Sign;
};

// The PIN of the token with this label, asked for when it must be logged in. It is asked with
// the access's lock held: one login at a time, so a thread that needs a token another thread
// is logging in to waits, then finds it logged in and asks nothing. A failed login is not
// remembered: the next open asks again.
using PinSource = std::function<std::expected<SecretBytes, std::string>(std::string_view token)>;

inline constexpr const char* kTokenPinVariable = "VX_TOKEN_PIN";

// VX_TOKEN_PIN when it is set (then wiped from the environment), else "set VX_TOKEN_PIN".
[[nodiscard]] std::expected<SecretBytes, std::string> token_pin_from_environment();

class TokenAccess {
 public:
  // Every module and login of the process goes through this one, which is never destroyed:
  // worker threads may still hold token sessions while the process ends.
  [[nodiscard]] static TokenAccess& process();

  explicit TokenAccess(PinSource pins = [](std::string_view) { return token_pin_from_environment(); });
  TokenAccess(const TokenAccess&) = delete;
  TokenAccess& operator=(const TokenAccess&) = delete;
  ~TokenAccess();

  void set_pin_source(PinSource pins);

  // Loads the module (once), finds the token, logs in when no session of this process is
  // logged in yet (asking the PIN source), opens the calling thread's session and finds and
  // checks the three keys. Nothing of a key's value is read.
  [[nodiscard]] std::expected<std::unique_ptr<StaticKeySet>, TokenError> open(const TokenKeyRefs& refs);

  // Writes the keys into the token `token` names (parse_pkcs11_token_uri), reached through
  // the module file `module`, logging in as open() does. Each becomes a token object: a
  // private AES secret key, sensitive and never extractable, allowed its use alone, which
  // open() accepts. Nothing is written when a label is taken already (KeyExists) or a key is
  // not 16 bytes (KeyUnusable "is not a 16-byte AES key"); a write the token refuses (Failed)
  // takes back the keys this call wrote. Returns each key's check value computed in the
  // token (kCheckValueUnknown for a key that may only sign), in the order given.
  [[nodiscard]] std::expected<std::vector<std::string>, TokenError> import_aes_keys(
      const std::string& module, const Pkcs11Uri& token, std::span<const TokenKeyImport> keys);

  struct State;

 private:
  struct Session;
  // The module loaded, the token found, a session of the calling thread's own opened on it
  // (read-write when asked) and the token logged in.
  [[nodiscard]] std::expected<Session, TokenError> logged_in_session(const std::string& module, const Pkcs11Uri& token,
                                                                     bool read_write);

  std::mutex mutex_;
  std::unique_ptr<State> state_;
};

}  // namespace vx::scp03
