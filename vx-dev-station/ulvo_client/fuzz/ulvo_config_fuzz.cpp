// Fuzzes the reader of ulvo-config.toml with arbitrary file contents: a configuration is read
// or refused with a text, and a read one gives client settings.
#include <cstdint>
#include <string_view>

#include "vx/ulvo/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto config = vx::ulvo::parse_ulvo_config(text);
  if (!config) {
    if (config.error().empty()) __builtin_trap();
    return 0;
  }
  // Only a prefix of exactly 16 bytes is ever accepted.
  if (config->seed_derivation_prefix.size() != vx::ulvo::kSeedPrefixLength) __builtin_trap();
  const auto settings = vx::ulvo::client_settings(*config, "passphrase");
  if (settings.base_url.ends_with('/')) __builtin_trap();
  return 0;
}
