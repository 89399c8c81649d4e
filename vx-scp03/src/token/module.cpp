/*
 * Loads a PKCS#11 module from an absolute path and turns return codes and token errors into text.
 * Module::load runs dlopen, fetches the function list and calls C_Initialize, in that order, then
 * hands back a shared Module holding the path and the call table. call_failed puts the text of
 * rv_name behind the name of a call; that string serves as the detail of a TokenError, which
 * TokenError::text turns into one sentence.
 */
#include <dlfcn.h>

#include <fmt/format.h>

#include "pkcs11.hpp"

namespace vx::scp03::token {

// Each failure after dlopen closes the library again, so an error leaves no handle behind. Loading
// the same path twice works: dlopen gives the library already mapped, and C_Initialize then
// answers CKR_CRYPTOKI_ALREADY_INITIALIZED, which is accepted below.
std::expected<std::shared_ptr<Module>, TokenError> Module::load(const std::string& path) {
  using Kind = TokenError::Kind;
  if (path.empty() || path.front() != '/') {
    return std::unexpected(TokenError{Kind::ModuleMissing, path, "not an absolute file name"});
  }
  // The exact file named: no search path is involved for an absolute name.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read before any further dl call, which could replace the text. dlerror may also return null,
    // hence the fallback.
    const char* why = ::dlerror();
    return std::unexpected(TokenError{Kind::ModuleMissing, path, why != nullptr ? why : "dlopen failed"});
  }
  auto* get_function_list = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST* calls = nullptr;
  if (get_function_list == nullptr || get_function_list(&calls) != CKR_OK || calls == nullptr) {
    ::dlclose(handle);
    return std::unexpected(TokenError{Kind::ModuleFailed, path, "no PKCS#11 function list"});
  }
  // Zeroed, so the mutex callbacks are null; together with CKF_OS_LOCKING_OK that tells the module
  // to use the system's own locks for calls from several threads.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  const CK_RV rv = calls->C_Initialize(&args);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    ::dlclose(handle);
    return std::unexpected(TokenError{Kind::ModuleFailed, path, call_failed("C_Initialize", rv)});
  }
  return std::make_shared<Module>(path, calls);  // `handle` stays open for the process
}

std::string rv_name(CK_RV rv) {
  switch (rv) {
    case CKR_OK: return "CKR_OK";
    case CKR_GENERAL_ERROR: return "CKR_GENERAL_ERROR";
    case CKR_ARGUMENTS_BAD: return "CKR_ARGUMENTS_BAD";
    case CKR_DEVICE_ERROR: return "CKR_DEVICE_ERROR";
    case CKR_DEVICE_REMOVED: return "CKR_DEVICE_REMOVED";
    case CKR_FUNCTION_FAILED: return "CKR_FUNCTION_FAILED";
    case CKR_KEY_HANDLE_INVALID: return "CKR_KEY_HANDLE_INVALID";
    case CKR_KEY_TYPE_INCONSISTENT: return "CKR_KEY_TYPE_INCONSISTENT";
    case CKR_KEY_FUNCTION_NOT_PERMITTED: return "CKR_KEY_FUNCTION_NOT_PERMITTED";
    case CKR_MECHANISM_INVALID: return "CKR_MECHANISM_INVALID";
    case CKR_PIN_INCORRECT: return "CKR_PIN_INCORRECT";
    case CKR_PIN_LOCKED: return "CKR_PIN_LOCKED";
    case CKR_SESSION_HANDLE_INVALID: return "CKR_SESSION_HANDLE_INVALID";
    case CKR_SESSION_CLOSED: return "CKR_SESSION_CLOSED";
    case CKR_SLOT_ID_INVALID: return "CKR_SLOT_ID_INVALID";
    case CKR_TOKEN_NOT_PRESENT: return "CKR_TOKEN_NOT_PRESENT";
    case CKR_TOKEN_NOT_RECOGNIZED: return "CKR_TOKEN_NOT_RECOGNIZED";
    case CKR_USER_NOT_LOGGED_IN: return "CKR_USER_NOT_LOGGED_IN";
    case CKR_USER_ALREADY_LOGGED_IN: return "CKR_USER_ALREADY_LOGGED_IN";
    case CKR_USER_PIN_NOT_INITIALIZED: return "CKR_USER_PIN_NOT_INITIALIZED";
    case CKR_CRYPTOKI_NOT_INITIALIZED: return "CKR_CRYPTOKI_NOT_INITIALIZED";
    // Codes without a case keep their number, padded to eight hex digits: CKR_HOST_MEMORY, which
    // is 2, becomes "CKR 0x00000002".
    default: return fmt::format("CKR 0x{:08X}", static_cast<unsigned long>(rv));
  }
}

std::string call_failed(std::string_view call, CK_RV rv) { return fmt::format("{}: {}", call, rv_name(rv)); }

}  // namespace vx::scp03::token

namespace vx::scp03 {

std::string TokenError::text() const {
  switch (kind) {
    case Kind::ModuleMissing: return fmt::format("PKCS#11 module {} cannot be loaded: {}", subject, detail);
    case Kind::ModuleFailed: return fmt::format("PKCS#11 module {}: {}", subject, detail);
    case Kind::TokenAbsent: return fmt::format("token {} is not present", subject);
    case Kind::NoPin: return fmt::format("no PIN for token {}: {}", subject, detail);
    case Kind::WrongPin: return fmt::format("wrong PIN for token {}", subject);
    case Kind::PinLocked: return fmt::format("the PIN of token {} is locked", subject);
    case Kind::KeyNotFound: return fmt::format("token key {} not found", subject);
    case Kind::KeyAmbiguous: return fmt::format("token key {} names more than one key", subject);
    case Kind::KeyExtractable: return fmt::format("token key {} is extractable", subject);
    // The detail continues the sentence without a colon, so it has to be a verb phrase such as
    // "may not sign".
    case Kind::KeyUnusable: return fmt::format("token key {} {}", subject, detail);
    case Kind::KeyExists: return fmt::format("token key {} exists already", subject);
    case Kind::Failed: return fmt::format("token {}: {}", subject, detail);
  }
  // Reached when kind holds none of the values above. The switch has no default, so the compiler
  // can warn of an enumerator without a case.
  return fmt::format("token {}: {}", subject, detail);
}

}  // namespace vx::scp03
