// What the card reads from a command's class byte: interindustry or proprietary, and whether
// it announces secure messaging (bit 04).
#pragma once

#include <cstdint>

namespace vfob {

inline constexpr std::uint8_t kSecureMessagingBit = 0x04;

// 0x: SELECT and the other interindustry commands (low bits: channel, secure messaging).
[[nodiscard]] constexpr bool is_interindustry_class(std::uint8_t cla) {
  return (cla & 0xF0) == 0x00;
}
// 8x: the card manager's and applets' own commands (80 plain, 84 wrapped).
[[nodiscard]] constexpr bool is_proprietary_class(std::uint8_t cla) { return (cla & 0xF0) == 0x80; }
[[nodiscard]] constexpr bool is_wrapped_class(std::uint8_t cla) {
  return (cla & kSecureMessagingBit) != 0;
}

}  // namespace vfob
