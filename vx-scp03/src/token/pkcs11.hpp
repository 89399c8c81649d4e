// The PKCS#11 declarations (p11-kit's standard header) and the small pieces every token file
// shares: a loaded module, the names of return values.
#pragma once

#include <p11-kit/pkcs11.h>

#include <expected>
#include <memory>
#include <string>

#include "vx/scp03/token_keys.hpp"

namespace vx::scp03::token {

// A module loaded with dlopen and initialized for threads that use their own sessions. Never
// finalized nor unloaded: sessions of other threads may outlive whoever loaded it.
class Module {
 public:
  // Errors: ModuleMissing (not an absolute path, or dlopen refused it: its text), ModuleFailed
  // (no C_GetFunctionList, or C_Initialize failed). A module another part of the process
  // initialized already is taken as it is.
  [[nodiscard]] static std::expected<std::shared_ptr<Module>, TokenError> load(const std::string& path);

  [[nodiscard]] CK_FUNCTION_LIST* calls() const { return calls_; }
  [[nodiscard]] const std::string& path() const { return path_; }

  Module(std::string path, CK_FUNCTION_LIST* calls) : path_(std::move(path)), calls_(calls) {}

 private:
  std::string path_;
  CK_FUNCTION_LIST* calls_;
};

// "CKR_PIN_INCORRECT", ..., or "CKR 0x{rv:08X}" for others.
[[nodiscard]] std::string rv_name(CK_RV rv);

// "{call}: {rv name}"
[[nodiscard]] std::string call_failed(std::string_view call, CK_RV rv);

}  // namespace vx::scp03::token
