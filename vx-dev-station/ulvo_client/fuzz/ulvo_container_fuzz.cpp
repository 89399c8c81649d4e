// Fuzzes the crypto container reader with arbitrary bytes, as a server could send them.
#include <cstdint>

#include "vx/ulvo/container.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const auto parsed = vx::ulvo::parse_container(vx::ByteView(bytes, size));
  if (parsed) {
    // What was cut out lies inside the input.
    if (parsed->payload.size() + parsed->signature.size() > size) __builtin_trap();
    if (parsed->raw.size() != size) __builtin_trap();
  }
  return 0;
}
