#include "core/ulvo_tab.hpp"

#include <openssl/crypto.h>

namespace vx::app {

std::string default_ulvo_config_path(const std::function<bool(const std::string&)>& exists) {
  for (const char* candidate : {"data/ulvo-config.toml", "ulvo-config.toml"}) {
    if (exists(candidate)) return candidate;
  }
  return {};
}

UlvoTab::UlvoTab() { passphrase.reserve(kPassphraseBuffer); }

UlvoTab::~UlvoTab() { forget_passphrase(); }

void UlvoTab::forget_passphrase() {
  // Growing to the capacity zeroes what lies past the text; then everything is cleansed.
  passphrase.resize(passphrase.capacity());
  OPENSSL_cleanse(passphrase.data(), passphrase.size());
  passphrase.clear();
}

}  // namespace vx::app
