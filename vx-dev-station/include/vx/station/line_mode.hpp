// How a line works each fob. The standard sequence resets the fob on every connection and
// authenticates the sleep-mode step on its own; the fast one works an attempt over one
// connection and one secure channel (sleep mode inside it), resets the fob once, before the
// read-back, and starts on the presence service's own notice of a fob. Both write, check and
// record the same.
#pragma once

#include <optional>
#include <string_view>

namespace vx::station {

enum class LineMode { Standard, Fast };

// "standard", "fast"
[[nodiscard]] std::string_view line_mode_name(LineMode mode);
[[nodiscard]] std::optional<LineMode> parse_line_mode(std::string_view text);

}  // namespace vx::station
