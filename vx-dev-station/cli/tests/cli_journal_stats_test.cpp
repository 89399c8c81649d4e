// `vx-station-cli journal stats` on a small journal written through the journal's own API:
// the figures in each format, --since forms, and the options it refuses.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "vx/cli/cli.hpp"
#include "journal_fixture.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::cli {
namespace {

using namespace std::chrono_literals;

// Runs the stats command in-process against a small journal with known times and compares the
// figures with values worked out by hand. SetUp writes the journal with a clock it moves itself,
// then closes it; run() opens the same file through run_cli with the clock fixed at noon. The
// expected numbers therefore depend on the four records in SetUp and on that noon, and a change to
// either shifts nearly every row below.
struct StatsRun {
  int status = -1;
  std::string out, err;
};

// Four fobs from 08:00 UTC, ten minutes apart: two pass (one after a retry), one fails, and
// a validation (no fob made) between them.
class CliJournalStats : public ::testing::Test {
 protected:
  void SetUp() override {
    journal::testing::TestClock clock;
    // The journal is declared after the clock and so closes before it goes away.
    auto opened = journal::Journal::open(folder.file, {.station_id = "line-1", .clock = clock.source()});
    ASSERT_TRUE(opened) << opened.error();
    // The clock moves by the duration and then by the rest of ten minutes, so operations start at
    // 08:00, 08:10, 08:20 and 08:30 however long each took.
    const auto record = [&](journal::Flow flow, const char* uid, journal::OperationEnd end, std::chrono::milliseconds took) {
      journal::OperationStart start = journal::testing::provision_start(uid);
      start.flow = flow;
      const auto id = opened->begin(start);
      ASSERT_TRUE(id) << id.error();
      clock.advance(took);
      ASSERT_TRUE(opened->finish(*id, end));
      clock.advance(10min - took);
    };
    record(journal::Flow::Production, "04a1", {.result = journal::Result::Success}, 3s);
    // A success that still names a failed stage is the fob that needed a retry: it counts as
    // passed but not as first pass.
    record(journal::Flow::Production, "04a2", {.result = journal::Result::Success, .failed_at = "scp03"}, 9s);
    record(journal::Flow::Validate, "04a1", {.result = journal::Result::Success}, 1s);
    record(journal::Flow::Production, "04a3",
           {.result = journal::Result::Failed, .failed_at = "validation", .error = "SPID differs, twice (attempt 3/3)"},
           12s);
  }

  StatsRun run(std::vector<std::string> args) {
    args.insert(args.end(), {"--journal", folder.file.string()});
    std::ostringstream out, err;
    StatsRun result;
    // "now" for --since and the end of the period: 12:00 UTC that day.
    station::FlowDeps deps;
    deps.clock = [] { return *journal::parse_utc("2024-05-01T12:00:00Z"); };
    result.status = run_cli(args, out, err, CliEnvironment{deps, stop});
    result.out = out.str();
    result.err = err.str();
    return result;
  }

  journal::testing::JournalFolder folder;
  const std::atomic<bool> stop{false};
};

// With no --since, three fobs in the four hours to noon give 0.75 an hour, and 3.00 per active
// hour since all fall in one. Two of three passed, 66.67 percent, one of them first time, 33.33.
// From 08:10 it is 2 fobs in 3.83 hours, 0.52, and the median of 9000 and 12000 is the lower. The
// start is inclusive: an operation at exactly that time counts. With no fobs the rate is 0.00, but
// percentages and durations are empty.
TEST_F(CliJournalStats, CsvSummaryForEachPeriod) {
  struct Case {
    std::vector<std::string> since;
    const char* row;  // the summary record
  };
  const Case cases[] = {
      {{}, ",2024-05-01T12:00:00.000Z,3,2,1,1,66.67,33.33,0.75,3.00,3,9000,12000\r\n"},
      {{"--since", "all"}, ",2024-05-01T12:00:00.000Z,3,2,1,1,66.67,33.33,0.75,3.00,3,9000,12000\r\n"},
      // 08:10 on: the fob that passed first time is left out.
      {{"--since", "2024-05-01T10:10+02:00"},
       "2024-05-01T08:10:00.000Z,2024-05-01T12:00:00.000Z,2,1,1,0,50.00,0.00,0.52,2.00,2,9000,12000\r\n"},
      {{"--since=4h"}, "2024-05-01T08:00:00.000Z,2024-05-01T12:00:00.000Z,3,2,1,1,66.67,33.33,0.75,3.00,3,9000,12000\r\n"},
      {{"--since", "1h"}, "2024-05-01T11:00:00.000Z,2024-05-01T12:00:00.000Z,0,0,0,0,,,0.00,,0,,\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since.empty() ? "(none)" : c.since.back());
    std::vector<std::string> args{"journal", "stats", "--format", "csv"};
    args.insert(args.end(), c.since.begin(), c.since.end());
    const StatsRun r = run(args);
    ASSERT_EQ(r.status, kExitSuccess) << r.err;
    EXPECT_EQ(r.out,
              std::string("since,until,fobs_tried,passed,failed,first_pass,yield_percent,first_pass_yield_percent,"
                          "fobs_per_hour,fobs_per_active_hour,timed_fobs,median_ms,p95_ms\r\n") +
                  c.row);
  }
}

TEST_F(CliJournalStats, BreakdownsInEachFormat) {
  const StatsRun stages = run({"journal", "stats", "--by", "stage", "--format", "csv"});
  ASSERT_EQ(stages.status, kExitSuccess) << stages.err;
  // The "(attempt 3/3)" ending is cut from the error, and the comma that remains makes csv quote
  // it. The retried fob's scp03 is not listed, because that operation succeeded.
  EXPECT_EQ(stages.out,
            "failed_at,operations,fobs,top_error,top_error_operations\r\n"
            "validation,1,1,\"SPID differs, twice\",1\r\n");

  const StatsRun json = run({"--json", "journal", "stats", "--by", "station"});
  ASSERT_EQ(json.status, kExitSuccess) << json.err;
  const auto parsed = nlohmann::json::parse(json.out);
  ASSERT_EQ(parsed["by_station"].size(), 1u);
  EXPECT_EQ(parsed["by_station"][0]["station_id"], "line-1");
  EXPECT_EQ(parsed["by_station"][0]["fobs_tried"], 3);
  // Only the breakdown asked for is in the output.
  EXPECT_FALSE(parsed.contains("by_hour"));

  const StatsRun table = run({"journal", "stats", "--by", "hour"});
  ASSERT_EQ(table.status, kExitSuccess) << table.err;
  EXPECT_NE(table.out.find("first-pass yield      33.3 %\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("per hour\n"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("failures by stage"), std::string::npos) << table.out;
}

TEST_F(CliJournalStats, ListingTakesTheSameSince) {
  // 230 minutes before noon is 08:10. The validation is a row here, though the stats count no fob
  // for it.
  const StatsRun recent = run({"journal", "--since", "230m", "--format", "csv"});  // 08:10 on
  ASSERT_EQ(recent.status, kExitSuccess) << recent.err;
  EXPECT_EQ(std::count(recent.out.begin(), recent.out.end(), '\n'), 4) << recent.out;  // the header and three rows
  EXPECT_EQ(recent.out.find("\n1,2024-05-01T08:00"), std::string::npos) << recent.out;  // the 08:00 fob
  const StatsRun mixed = run({"journal", "--since", "3h50m"});  // one unit only
  EXPECT_EQ(mixed.status, kExitUsage);
  EXPECT_NE(mixed.err.find("cannot read the time '3h50m'"), std::string::npos) << mixed.err;
}

// The journal exists and is readable, so each refusal comes from the arguments alone. jsonl is
// refused here although the plain listing accepts it, and --by gets a different message under the
// listing than under another command.
TEST_F(CliJournalStats, WrongUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"journal", "stats", "--by", "day"}, kExitUsage, "--by takes hour, stage, station or reader, not 'day'"},
      {{"journal", "--by", "hour"}, kExitUsage, "--by applies to journal stats only"},
      {{"journal", "stats", "--limit", "5"}, kExitUsage, "--limit does not apply to journal stats"},
      {{"journal", "stats", "--uid", "04a1"}, kExitUsage, "--uid does not apply to journal stats"},
      {{"journal", "stats", "extra"}, kExitUsage, "unexpected argument 'extra'"},
      {{"identify", "--by", "hour"}, kExitUsage, "--by does not apply to identify"},
      {{"journal", "stats", "--format", "jsonl"}, kExitUsage, "--format takes table, csv or json, not 'jsonl'"},
      {{"journal", "stats", "--since", "yesterday"}, kExitUsage, "--since: cannot read the time 'yesterday'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const StatsRun r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    // Nothing may reach stdout, where a script would take it for figures.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vx::cli
