// The periods the line's figures are asked for, and local time for their labels. Local time
// is the process's time zone (TZ), as the operator's clock shows it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vx/journal/stats.hpp"

namespace vx::journal {

// The last 8 hours, since local midnight, the last 7 days, everything.
enum class PeriodPreset { Shift, Today, Week, All };

[[nodiscard]] Period preset_period(PeriodPreset preset, TimePoint now);

// The start of the local day that `now` lies in.
[[nodiscard]] TimePoint local_midnight(TimePoint now);

// What --since takes: a time as parse_utc reads it, "30m", "8h", "7d" (back from `now`),
// "shift" (8h), "today" (since local midnight) or "all" (no start: nullopt).
[[nodiscard]] std::expected<std::optional<TimePoint>, std::string> parse_since(std::string_view text, TimePoint now);

struct LocalTime {
  std::string label;  // "YYYY-MM-DD HH:MM"
  int utc_offset_minutes = 0;
};
[[nodiscard]] LocalTime local_time(TimePoint time);

}  // namespace vx::journal
