// Fuzzes the seed decoder with arbitrary seed texts; a decoded seed is always 16 bytes.
#include <cstdint>
#include <string_view>

#include "vx/ulvo/container_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto seed = vx::ulvo::decode_seed(text);
  if (seed && seed->size() != vx::ulvo::kSeedValueLength) __builtin_trap();
  return 0;
}
