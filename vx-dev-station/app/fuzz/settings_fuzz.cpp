// Fuzzes the window's settings file: any text is read as settings or as none, and settings
// that were read are written back so that they read the same. The second half writes
// settings made of arbitrary bytes (folder names come from file pickers and typing, and a
// Linux file name need not be UTF-8): writing never throws, and what it writes reads back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string_view>

#include "core/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace vx::app;
  FuzzedDataProvider data(bytes, size);
  const bool as_file = data.ConsumeBool();
  if (as_file) {
    const std::string text = data.ConsumeRemainingBytesAsString();
    const auto cfg = parse_cfg(text);
    if (!cfg) return 0;
    const auto written = format_cfg(*cfg);
    if (!written || parse_cfg(*written) != cfg) __builtin_trap();
    return 0;
  }
  Cfg cfg;
  cfg.container = data.ConsumeRandomLengthString(200);
  cfg.certs = data.ConsumeRandomLengthString(200);
  cfg.journal = data.ConsumeRemainingBytesAsString();
  if (const auto written = format_cfg(cfg); written && parse_cfg(*written) != cfg) __builtin_trap();
  return 0;
}
