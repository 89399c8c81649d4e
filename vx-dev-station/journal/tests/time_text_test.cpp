// The journal's time stamps, and the times `--since` accepts.
#include <gtest/gtest.h>

#include "vx/journal/time_text.hpp"

namespace vx::journal {
namespace {

TEST(TimeText, ReadsDatesAndIsoTimesAsUtc) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: refused
  };
  // An offset is taken off to reach UTC: 01:30 at +02:00 is 23:30 the day before, and 23:30 at
  // -0130 is 01:00 in the next year. Fractions are filled up or cut to three digits, .7 to .700
  // and .123456 to .123.
  const Case cases[] = {
      {"2024-05-01", "2024-05-01T00:00:00.000Z"},
      {"2024-05-01T12:34", "2024-05-01T12:34:00.000Z"},
      {"2024-05-01 12:34:56", "2024-05-01T12:34:56.000Z"},
      {"2024-05-01T12:34:56Z", "2024-05-01T12:34:56.000Z"},
      {"2024-05-01T12:34:56.7Z", "2024-05-01T12:34:56.700Z"},
      {"2024-05-01T12:34:56,123456Z", "2024-05-01T12:34:56.123Z"},
      {"2024-05-01T01:30:00+02:00", "2024-04-30T23:30:00.000Z"},
      {"2024-12-31T23:30:00-0130", "2025-01-01T01:00:00.000Z"},
      {"2024-02-29", "2024-02-29T00:00:00.000Z"},
      {"2023-02-29", nullptr},
      {"2024-13-01", nullptr},
      {"2024-05-01T24:00", nullptr},
      {"2024-05-01T12", nullptr},
      {"2024-05-01T12:34:56.Z", nullptr},
      {"2024-05-01T12:34:56+2", nullptr},
      {"2024-05-01Z", nullptr},
      {"2024-05-01T12:34:56Z trailing", nullptr},
      {"20240501", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto time = parse_utc(c.text);
    if (c.utc == nullptr) {
      EXPECT_FALSE(time.has_value());
    } else {
      // Leaves the test at the first accepted text that is refused, since the next line reads the
      // value.
      ASSERT_TRUE(time.has_value());
      EXPECT_EQ(format_utc(*time), c.utc);
    }
  }
}

TEST(TimeText, KeepsMillisecondsAndSortsAsText) {
  using namespace std::chrono;
  const sys_days day = 2024y / May / 1d;
  // The 999 microseconds are dropped, not rounded: 42.999 ms stays .042. Every field keeps its
  // leading zeros, without which text order would break.
  EXPECT_EQ(format_utc(day + 9h + 5min + 7s + 42ms + 999us), "2024-05-01T09:05:07.042Z");
  EXPECT_EQ(format_utc(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  // Text order is time order, which the listing's index relies on.
  EXPECT_LT(format_utc(day + 999ms), format_utc(day + 1s));
  // One millisecond earlier is 2024-04-30T23:59:59.999Z, so this pair crosses a month.
  EXPECT_LT(format_utc(day - 1ms), format_utc(day));
}

}  // namespace
}  // namespace vx::journal
