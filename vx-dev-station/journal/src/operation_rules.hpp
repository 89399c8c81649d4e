// What both back ends write alike when an operation ends or is taken for interrupted.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "vx/journal/time_text.hpp"

namespace vx::journal {

// The error of an operation whose station stopped during it.
inline constexpr std::string_view kStationStopped = "station stopped during the operation";

// From the start's text to the end; a clock set back during the operation gives no negative
// durations, an unreadable start none at all.
[[nodiscard]] inline std::int64_t millis_between(std::string_view started_at, std::string_view ended_at) {
  const auto start = parse_utc(started_at);
  const auto end = parse_utc(ended_at);
  if (!start || !end) return 0;
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*end - *start).count());
}

}  // namespace vx::journal
