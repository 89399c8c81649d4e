// Fuzzes the GET CONFIG response parser of the sleep-mode step.
#include <cstdint>

#include "vx/provision/sleep_mode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  (void)vx::provision::parse_config_response(vx::ByteView(bytes, size));
  return 0;
}
