#include "vfob/card_manager_config.hpp"

#include <fmt/format.h>

namespace vfob {
namespace {

Aes128Key counting_key(std::uint8_t first) {
  Aes128Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

}  // namespace

StaticKeys development_keys() {
  return {counting_key(0x40), counting_key(0x50), counting_key(0x60)};
}

std::vector<std::uint8_t> make_platform_data(OefId oef_id) {
  std::vector<std::uint8_t> data{0xFE, 0x0D, 0xDF, 0x28, 0x0A, 'J', '3', 'R', '1'};
  data.insert(data.end(), oef_id.begin(), oef_id.end());  // bytes 9 and 10
  data.insert(data.end(), {0x01, 0x05, 0x20, 0x24});
  return data;
}

std::optional<std::string> CardManagerConfig::problem() const {
  if (key_version == 0x00) return "key version 00 is reserved (INITIALIZE UPDATE: any version)";
  if (sequence_counter > 0xFFFFFF) {
    return fmt::format("sequence counter {:X} does not fit in 3 bytes", sequence_counter);
  }
  if (response_buffer_size == 0 || response_buffer_size > 256) {
    return fmt::format("response buffer of {} bytes: must be 1 to 256", response_buffer_size);
  }
  // Platform data too short to carry an OEF ID are allowed: some cards answer that way, and
  // the station must cope with them.
  return std::nullopt;
}

}  // namespace vfob
