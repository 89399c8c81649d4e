// A SoftHSM2 token store for tests and benchmarks: a run folder of this process's own with its
// softhsm2.conf (exported as SOFTHSM2_CONF before the module is first initialized), tokens
// made in it with a fresh PIN each (kept in the run folder, mode 0600), and AES keys created
// in them through PKCS#11 (C_CreateObject), sensitive and not extractable unless asked.
// The machine's own tokens are never looked at.
//
//   if (!test_token::softhsm_installed()) GTEST_SKIP() << test_token::kNotInstalled;
//   auto& store = test_token::SoftHsm::process();
//   ASSERT_TRUE(store.add_token("vx-line", keys));
//   ... store.pin("vx-line") ...
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"

namespace vx::test_token {

inline constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr const char* kNotInstalled =
    "SoftHSM2 is not installed (/usr/lib/softhsm/libsofthsm2.so): scripts/bootstrap.sh installs softhsm2";

[[nodiscard]] bool softhsm_installed();

struct TestKey {
  std::string label;  // CKA_LABEL
  Bytes value;        // the AES key, 16 bytes
  bool extractable = false;  // true: not sensitive and extractable, a key the token lets out
  bool may_encrypt = true;   // false: a key allowed to sign only (CKA_ENCRYPT false)
};

class SoftHsm {
 public:
  // The process's store, made on first use. The module reads its configuration once, so
  // there is one per process.
  [[nodiscard]] static SoftHsm& process();

  // A new token labelled `label` holding `keys`; its PIN is written to pin_file(label).
  // Adding a label twice adds nothing and succeeds.
  [[nodiscard]] std::expected<void, std::string> add_token(const std::string& label, std::span<const TestKey> keys);

  [[nodiscard]] std::filesystem::path pin_file(std::string_view label) const;
  // The PIN from the run folder.
  [[nodiscard]] std::expected<SecretBytes, std::string> pin(std::string_view label) const;
  [[nodiscard]] const std::filesystem::path& folder() const;

  struct State;
  explicit SoftHsm(std::unique_ptr<State> state);
  ~SoftHsm();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vx::test_token
