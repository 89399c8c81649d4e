/*
 * Finds the token a URI describes, logs in to it and hands out sessions, for opening a key set or
 * for writing keys. open and import_aes_keys both go through logged_in_session, which under mutex_
 * loads the module, finds the slot, opens a session and calls State::log_in if that session is not
 * in a user state. PKCS#11 shares a login among an application's sessions on a token, so the one
 * kept in State::logins carries it for the others. SessionGuard closes a session on early returns;
 * open releases it to the TokenKeySet it returns.
 */
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkcs11.hpp"
#include "key_import.hpp"
#include "token_key_set.hpp"
#include "vx/base/log.hpp"

namespace vx::scp03 {
namespace {

constexpr std::string_view kLog = "vx_scp03::token";
using Kind = TokenError::Kind;

// A blank-padded CK_TOKEN_INFO field as text.
template <std::size_t N>
std::string field(const CK_UTF8CHAR (&value)[N]) {
  // The field has no terminating zero, so its length comes from the array type. The trimming
  // mirrors what the URI parser does to its token fields, which lets find_token compare with plain
  // equality.
  std::string text(reinterpret_cast<const char*>(value), N);
  const auto last = text.find_last_not_of(' ');
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}

struct FoundToken {
  CK_SLOT_ID slot = 0;
  std::string label;
};

// The first slot whose token `uri` matches.
std::expected<FoundToken, TokenError> find_token(const token::Module& module, const Pkcs11Uri& uri) {
  CK_FUNCTION_LIST* calls = module.calls();
  CK_ULONG count = 0;
  // Called twice: with a null list to learn the number of slots, then to fill them in. CK_TRUE
  // limits the list to slots that hold a token.
  if (const CK_RV rv = calls->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK) {
    return std::unexpected(TokenError{Kind::Failed, uri.token_name(), token::call_failed("C_GetSlotList", rv)});
  }
  std::vector<CK_SLOT_ID> slots(count);
  if (const CK_RV rv = calls->C_GetSlotList(CK_TRUE, slots.data(), &count); rv != CKR_OK) {
    return std::unexpected(TokenError{Kind::Failed, uri.token_name(), token::call_failed("C_GetSlotList", rv)});
  }
  // count now holds the number written, which is lower if a token was pulled out between the two
  // calls; uncut, the vector would keep zeros that read as slot 0.
  slots.resize(count);
  for (const CK_SLOT_ID slot : slots) {
    if (uri.slot_id && *uri.slot_id != slot) continue;
    CK_TOKEN_INFO info{};
    // A slot that cannot be read is passed over, so one failing reader does not hide the tokens in
    // others.
    if (calls->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
    if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
    const std::string label = field(info.label);
    if (uri.token && *uri.token != label) continue;
    if (uri.manufacturer && *uri.manufacturer != field(info.manufacturerID)) continue;
    if (uri.model && *uri.model != field(info.model)) continue;
    if (uri.serial && *uri.serial != field(info.serialNumber)) continue;
    // Fields absent from the URI restrict nothing, so a URI that fits several tokens gets the
    // first in the module's order.
    return FoundToken{slot, label};
  }
  return std::unexpected(TokenError{Kind::TokenAbsent, uri.token_name(), {}});
}

// A failed query counts as not logged in, so logged_in_session goes on to log_in. A security
// officer's session does not count either.
bool logged_in(const token::Module& module, CK_SESSION_HANDLE session) {
  CK_SESSION_INFO info{};
  if (module.calls()->C_GetSessionInfo(session, &info) != CKR_OK) return false;
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

// Closes the session unless released.
class SessionGuard {
 public:
  SessionGuard(const token::Module& module, CK_SESSION_HANDLE session) : module_(module), session_(session) {}
  ~SessionGuard() {
    if (session_ != CK_INVALID_HANDLE) module_.calls()->C_CloseSession(session_);
  }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  CK_SESSION_HANDLE release() { return std::exchange(session_, CK_INVALID_HANDLE); }
  [[nodiscard]] CK_SESSION_HANDLE get() const { return session_; }

 private:
  const token::Module& module_;
  CK_SESSION_HANDLE session_;
};

}  // namespace

struct TokenAccess::State {
  PinSource pins;
  std::map<std::string, std::shared_ptr<token::Module>> modules;
  // Per module and slot: the session that logged in. It does no work of its own; while it is
  // open the token stays logged in for every session of the process.
  std::map<std::pair<std::string, CK_SLOT_ID>, CK_SESSION_HANDLE> logins;

  // Keyed by the path as written. A failed load is not kept, so the next call tries again.
  std::expected<std::shared_ptr<token::Module>, TokenError> module(const std::string& path) {
    if (auto found = modules.find(path); found != modules.end()) return found->second;
    auto loaded = token::Module::load(path);
    if (!loaded) return std::unexpected(loaded.error());
    modules.emplace(path, *loaded);
    return *loaded;
  }

  // Runs with mutex_ held and after the caller's fresh session showed no user login, so an entry
  // found in logins no longer carries one. The caller's session, opened before this, becomes
  // logged in along with the one opened here.
  std::expected<void, TokenError> log_in(const token::Module& module, const FoundToken& token) {
    const auto key = std::make_pair(module.path(), token.slot);
    if (auto stale = logins.find(key); stale != logins.end()) {
      module.calls()->C_CloseSession(stale->second);  // its login is gone (token removed and back)
      logins.erase(stale);
    }
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    if (const CK_RV rv = module.calls()->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
        rv != CKR_OK) {
      return std::unexpected(TokenError{Kind::Failed, token.label, token::call_failed("C_OpenSession", rv)});
    }
    // From here on a failure closes the session; otherwise each wrong PIN would leave one open.
    SessionGuard session(module, handle);
    // The source runs while mutex_ is held, so other threads that want a session wait until it
    // returns.
    auto pin = pins ? pins(token.label) : std::unexpected(std::string("no PIN source"));
    if (!pin) return std::unexpected(TokenError{Kind::NoPin, token.label, pin.error()});
    const CK_RV rv = module.calls()->C_Login(session.get(), CKU_USER, pin->data(), pin->size());
    // Emptied before the result is looked at, so none of the outcomes below keeps the PIN.
    pin->clear();
    switch (rv) {
      case CKR_OK:
      case CKR_USER_ALREADY_LOGGED_IN: break;
      // Reported without a second attempt, as tokens commonly lock the PIN after a few wrong ones.
      case CKR_PIN_INCORRECT:
      case CKR_PIN_INVALID:
      case CKR_PIN_LEN_RANGE: return std::unexpected(TokenError{Kind::WrongPin, token.label, {}});
      case CKR_PIN_LOCKED: return std::unexpected(TokenError{Kind::PinLocked, token.label, {}});
      default: return std::unexpected(TokenError{Kind::Failed, token.label, token::call_failed("C_Login", rv)});
    }
    // emplace would not replace an existing entry, so this relies on the stale one having been
    // erased above.
    logins.emplace(key, session.release());
    log::info(kLog, "logged in to token {}", token.label);
    return {};
  }
};

std::expected<SecretBytes, std::string> token_pin_from_environment() {
  char* value = std::getenv(kTokenPinVariable);
  if (value == nullptr) return std::unexpected(fmt::format("set {}", kTokenPinVariable));
  // Measured while the text is still there: the cleanse below overwrites it in place, so both the
  // length and the copy into pin must come first. A second call finds the variable gone and
  // returns the error.
  const std::size_t length = std::strlen(value);
  SecretBytes pin(ByteView(reinterpret_cast<const std::uint8_t*>(value), length));
  // Not left in this process's environment, nor handed down to programs it starts.
  OPENSSL_cleanse(value, length);
  ::unsetenv(kTokenPinVariable);
  return pin;
}

TokenAccess& TokenAccess::process() {
  static TokenAccess* const access = new TokenAccess();  // never destroyed, see the header
  return *access;
}

TokenAccess::TokenAccess(PinSource pins) : state_(std::make_unique<State>()) { state_->pins = std::move(pins); }

TokenAccess::~TokenAccess() {
  // Closes the login sessions alone. A key set handed out earlier has its own session and a share
  // of the module, and closes that session itself.
  for (const auto& [key, session] : state_->logins) {
    if (auto module = state_->modules.find(key.first); module != state_->modules.end()) {
      module->second->calls()->C_CloseSession(session);
    }
  }
}

void TokenAccess::set_pin_source(PinSource pins) {
  const std::lock_guard lock(mutex_);
  state_->pins = std::move(pins);
}

// A session of the calling thread's own on the token, closed with it unless released.
struct TokenAccess::Session {
  // Declared before guard and so destroyed after it: the guard holds a mere reference to the
  // module and still calls into it when closing the session.
  std::shared_ptr<token::Module> module;
  FoundToken token;
  // Behind a pointer because SessionGuard can be neither copied nor moved, while Session is
  // returned by value.
  std::unique_ptr<SessionGuard> guard;
};

std::expected<TokenAccess::Session, TokenError> TokenAccess::logged_in_session(const std::string& module_path,
                                                                               const Pkcs11Uri& uri, bool read_write) {
  // Held through both the check and the login, so two threads cannot both find the token logged
  // out and both send the PIN.
  const std::lock_guard lock(mutex_);
  auto loaded = state_->module(module_path);
  if (!loaded) return std::unexpected(loaded.error());
  Session session{std::move(*loaded), {}, nullptr};
  auto found = find_token(*session.module, uri);
  if (!found) return std::unexpected(found.error());
  session.token = std::move(*found);
  const CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  if (const CK_RV rv = session.module->calls()->C_OpenSession(session.token.slot, flags, nullptr, nullptr, &handle);
      rv != CKR_OK) {
    return std::unexpected(TokenError{Kind::Failed, session.token.label, token::call_failed("C_OpenSession", rv)});
  }
  session.guard = std::make_unique<SessionGuard>(*session.module, handle);
  // The login state is read through a session, which is why the session is opened before it is
  // known whether a login is needed.
  if (!logged_in(*session.module, handle)) {
    if (auto in = state_->log_in(*session.module, session.token); !in) return std::unexpected(in.error());
  }
  return session;
}

std::expected<std::unique_ptr<StaticKeySet>, TokenError> TokenAccess::open(const TokenKeyRefs& refs) {
  // One session serves the three keys and is opened from refs.enc alone, so the other two must
  // describe the same token.
  if (!refs.enc.same_token(refs.mac) || !refs.enc.same_token(refs.dek)) {
    return std::unexpected(TokenError{Kind::Failed, refs.enc.token_name(), "the three keys must be in one token"});
  }
  auto session = logged_in_session(refs.module, refs.enc, false);
  if (!session) return std::unexpected(session.error());
  const token::Module& module = *session->module;
  const CK_SESSION_HANDLE handle = session->guard->get();
  token::TokenKeySet::Handles keys;
  for (auto [uri, use, slot] : {std::tuple{&refs.enc, KeyUse::Sign, &keys.enc},
                                std::tuple{&refs.mac, KeyUse::Sign, &keys.mac},
                                std::tuple{&refs.dek, KeyUse::Encrypt, &keys.dek}}) {
    auto found = token::find_key(module, handle, *uri, use);
    if (!found) return std::unexpected(found.error());
    *slot = *found;
  }
  // Once per opening, not per fob: what the records name these keys by.
  KeyCheckValues check_values{token::check_value_in_token(module, handle, keys.enc),
                              token::check_value_in_token(module, handle, keys.mac),
                              token::check_value_in_token(module, handle, keys.dek)};
  log::debug(kLog, "token {}: a session of its own for this thread", session->token.label);
  // The guard gives up the session only here, after the three keys were found; the returns above
  // let it close the session.
  return std::make_unique<token::TokenKeySet>(session->module, session->guard->release(), session->token.label, keys,
                                              std::move(check_values));
}

std::expected<std::vector<std::string>, TokenError> TokenAccess::import_aes_keys(const std::string& module,
                                                                                 const Pkcs11Uri& uri,
                                                                                 std::span<const TokenKeyImport> keys) {
  // Checked before a session is opened, so a bad key costs no login and none of its companions is
  // written.
  for (const TokenKeyImport& key : keys) {
    if (key.key == nullptr || key.key->size() != kKeyLength) {
      return std::unexpected(TokenError{Kind::KeyUnusable, key.label, "is not a 16-byte AES key"});
    }
  }
  auto session = logged_in_session(module, uri, true);
  if (!session) return std::unexpected(session.error());
  auto written = token::write_keys(*session->module, session->guard->get(), keys);
  if (!written) return std::unexpected(written.error());
  log::info(kLog, "token {}: {} key(s) written", session->token.label, keys.size());
  return written;
}

}  // namespace vx::scp03
