/*
 * Turns a preset or a typed time into the start of a period, and instants into local clock text.
 * Typed text is tried as a fixed word, then as a count with a unit, then as a date by parse_utc.
 * Spans are subtracted from the caller's now, while "today" goes through the local time zone. A
 * start without a value means no lower bound.
 */
#include "vx/journal/period.hpp"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "vx/journal/time_text.hpp"

namespace vx::journal {
namespace {

using namespace std::chrono;

std::tm local_tm(TimePoint time) {
  const std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(time));
  std::tm tm{};
  ::tzset();  // a TZ changed since the last call is followed
  ::localtime_r(&seconds, &tm);
  return tm;
}

// "8h", "30m", "7d": a positive whole number and a unit.
std::optional<minutes> relative(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  const char unit = text.back();
  const std::string_view digits = text.substr(0, text.size() - 1);
  int count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // The number must fill all the text before the unit: "1.5h" stops at the dot and is refused, as
  // are "0h" and "-3d".
  if (error != std::errc() || end != digits.data() + digits.size() || count <= 0 || count > 100'000) {
    return std::nullopt;
  }
  switch (unit) {
    case 'm': return minutes{count};
    case 'h': return hours{count};
    case 'd': return days{count};
    default: return std::nullopt;
  }
}

}  // namespace

LocalTime local_time(TimePoint time) {
  const std::tm tm = local_tm(time);
  return {fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min),
          static_cast<int>(tm.tm_gmtoff / 60)};
}

TimePoint local_midnight(TimePoint now) {
  std::tm tm = local_tm(now);
  // The UTC offset at midnight may differ from now's (a change in the night): mktime works
  // it out from the fields.
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // With now's own flag kept, midnight would come out an hour off on a day whose clocks changed
  // after it.
  tm.tm_isdst = -1;
  const std::time_t midnight = ::mktime(&tm);
  return system_clock::from_time_t(midnight);
}

Period preset_period(PeriodPreset preset, TimePoint now) {
  switch (preset) {
    case PeriodPreset::Shift: return {now - hours{8}, now};
    case PeriodPreset::Today: return {local_midnight(now), now};
    case PeriodPreset::Week: return {now - days{7}, now};
    case PeriodPreset::All: break;
  }
  return {std::nullopt, now};
}

std::expected<std::optional<TimePoint>, std::string> parse_since(std::string_view text, TimePoint now) {
  // An optional without a time is a success here, distinct from the error for unreadable text.
  if (text == "all") return std::optional<TimePoint>();
  if (text == "shift") return preset_period(PeriodPreset::Shift, now).since;
  if (text == "today") return preset_period(PeriodPreset::Today, now).since;
  if (const auto back = relative(text)) return std::optional<TimePoint>(now - *back);
  if (const auto time = parse_utc(text)) return std::optional<TimePoint>(*time);
  return std::unexpected(fmt::format(
      "cannot read the time '{}' (YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS][Z|+HH:MM], 30m, 8h, 7d, shift, today or all)",
      text));
}

}  // namespace vx::journal
