/*
 * Checks how a log filter is read from text and which pairs of level and target it lets through. A
 * directive for a target also covers its children after `::`, and the most specific match decides.
 * Text that does not parse gives no filter, in which case the environment reader falls back to the
 * station default.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "vx/base/log.hpp"

namespace vx::log {
namespace {

TEST(LogFilter, StationDefaultPassesInfoOfTheTwoStationTrees) {
  const Filter filter = Filter::station_default();
  EXPECT_EQ(filter.text(), "vx_dev_station=info,vx_provision=info");
  struct Case {
    Level level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      {Level::Info, "vx_dev_station", true},
      {Level::Info, "vx_dev_station::nfc_reader", true},
      {Level::Error, "vx_provision::sleep_mode", true},
      {Level::Debug, "vx_dev_station::nfc_reader", false},
      {Level::Info, "vx_transport::pcsc", false},
      {Level::Info, "vx_dev_stationery", false},  // a prefix of the name is not a child
  };
  for (const auto& c : cases) EXPECT_EQ(filter.enabled(c.level, c.target), c.passes) << c.target;
}

TEST(LogFilter, DirectiveListsAndTheMostSpecificMatch) {
  // The uneven spaces around the commas belong to the test. `warn` names a level and so covers
  // targets without a directive, while `vx_scp03` names none and is read as a target.
  const auto filter = Filter::parse("warn, vx_transport=debug ,vx_transport::pcsc=off,vx_scp03");
  ASSERT_TRUE(filter.has_value());
  EXPECT_TRUE(filter->enabled(Level::Warn, "anything"));
  EXPECT_FALSE(filter->enabled(Level::Info, "anything"));
  EXPECT_TRUE(filter->enabled(Level::Debug, "vx_transport::monitor"));
  // Both `vx_transport=debug` and `vx_transport::pcsc=off` match here. The longer one wins, so
  // even an error is held back.
  EXPECT_FALSE(filter->enabled(Level::Error, "vx_transport::pcsc"));
  EXPECT_TRUE(filter->enabled(Level::Trace, "vx_scp03::channel"));  // bare target: every level

  const auto debug = Filter::parse("debug");
  ASSERT_TRUE(debug.has_value());
  EXPECT_TRUE(debug->enabled(Level::Debug, "vx_transport::pcsc"));
  EXPECT_FALSE(debug->enabled(Level::Trace, "vx_transport::pcsc"));
}

TEST(LogFilter, RejectsTextThatIsNoDirectiveList) {
  for (const char* text : {"", " , ", "vx=loud", "=info", "a b=info", "vx=info=debug"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << '"' << text << '"';
  }
}

TEST(LogFilter, EnvironmentFallsBackToTheDefaultWhenUnsetOrInvalid) {
  // The test sets and unsets this variable itself and leaves it unset at the end.
  constexpr const char* kVariable = "VX_LOG_FILTER_TEST";
  ::unsetenv(kVariable);
  EXPECT_EQ(Filter::from_environment(kVariable).text(), "vx_dev_station=info,vx_provision=info");
  ::setenv(kVariable, "not a filter!", 1);
  EXPECT_EQ(Filter::from_environment(kVariable).text(), "vx_dev_station=info,vx_provision=info");
  ::setenv(kVariable, "debug", 1);
  EXPECT_EQ(Filter::from_environment(kVariable).text(), "debug");
  ::unsetenv(kVariable);
}

}  // namespace
}  // namespace vx::log
