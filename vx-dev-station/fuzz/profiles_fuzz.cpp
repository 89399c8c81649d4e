// Fuzzes the dev_profiles.toml reader with arbitrary file contents.
#include <cstdint>
#include <string_view>

#include "vx/station/dev_profiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  (void)vx::station::parse_profiles(text);
  return 0;
}
