#include "core/ulvo_tab.hpp"

#include <openssl/crypto.h>

namespace vx::app {

std::string default_ulvo_config_path(const std::function<bool(const std::string&)>& exists) {
  for (const char* candidate : {"data/ulvo-config.toml", "ulvo-config.toml"}) {
    if (exists(candidate)) return candidate;
  }
  return {};
}

UlvoTab::UlvoTab() = default;

UlvoTab::~UlvoTab() { forget_passphrase(); }

void UlvoTab::forget_passphrase() {
  if (!passphrase.empty()) OPENSSL_cleanse(passphrase.data(), passphrase.size());
  passphrase.clear();
  passphrase.shrink_to_fit();
}

}  // namespace vx::app
