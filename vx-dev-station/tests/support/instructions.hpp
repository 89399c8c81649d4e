// The instruction byte of every command a card got, in order, as lower-case hex: the shape
// of a flow's card sequence, for tests that pin it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vx::station::testing {

inline std::string instructions(const std::vector<std::vector<std::uint8_t>>& commands) {
  std::string out;
  for (const auto& command : commands) {
    if (!out.empty()) out += ' ';
    out += command.size() >= 2 ? fmt::format("{:02x}", command[1]) : std::string("--");
  }
  return out;
}

}  // namespace vx::station::testing
