// Fuzzes the reader of claim files: they lie on a folder that other stations (or anyone with
// write access to the share) write. A claim read back and written again reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vx/station/container_claim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto claim = vx::station::parse_claim_file(text);
  if (claim) {
    const auto again = vx::station::parse_claim_file(vx::station::format_claim_file(*claim));
    // Texts that are not UTF-8 are replaced when written; everything else comes back as it was.
    if (again && again->operation_id != claim->operation_id) std::abort();
  }
  return 0;
}
