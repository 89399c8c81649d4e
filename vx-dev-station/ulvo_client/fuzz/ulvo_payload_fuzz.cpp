// Fuzzes the decrypted payload reader and its log lines with arbitrary bytes.
#include <cstdint>

#include "vx/ulvo/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const auto parsed = vx::ulvo::parse_payload(vx::ByteView(bytes, size));
  if (parsed) {
    std::size_t total = 20 + parsed->trailer.size();
    for (const auto& field : parsed->fields) total += 2 + field.value.size();
    if (total > size) __builtin_trap();
    (void)vx::ulvo::payload_log_lines(parsed->fields);
  }
  return 0;
}
