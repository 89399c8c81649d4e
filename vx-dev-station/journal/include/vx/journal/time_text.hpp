// The journal's time stamps: ISO-8601 UTC with milliseconds, which sort as text in time
// order ("2024-05-01T12:34:56.789Z").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vx::journal {

[[nodiscard]] std::string format_utc(std::chrono::system_clock::time_point time);

// "YYYY-MM-DD", or that with "THH:MM[:SS[.fraction]]" (a space may stand for the T) and an
// optional "Z" or "+HH:MM"/"-HH:MM" offset; without an offset the time is UTC.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view text);

}  // namespace vx::journal
