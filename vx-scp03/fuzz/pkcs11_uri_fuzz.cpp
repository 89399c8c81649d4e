// The key references of dev_profiles.toml: any text to the PKCS#11 URI reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vx/scp03/pkcs11_uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto uri = vx::scp03::parse_pkcs11_uri(text)) {
    (void)uri->key_name();
    (void)uri->token_name();
    (void)uri->same_token(*uri);
  }
  return 0;
}
