/*
 * Maps line modes to their names and back; parsing compares against line_mode_name itself,
 * case-sensitively, and gives nullopt for unknown text.
 */
#include "vx/station/line_mode.hpp"

namespace vx::station {

std::string_view line_mode_name(LineMode mode) { return mode == LineMode::Fast ? "fast" : "standard"; }

std::optional<LineMode> parse_line_mode(std::string_view text) {
  for (const LineMode mode : {LineMode::Standard, LineMode::Fast}) {
    if (text == line_mode_name(mode)) return mode;
  }
  return std::nullopt;
}

}  // namespace vx::station
