// The line's figures from fixed rows: which operations make a fob and which fob passed (first
// time), yields and pace, nearest-rank times, hours in local time across midnight and
// daylight-saving changes, failures by stage, the histogram; and the read of a journal file.
#include <cstdlib>
#include <fstream>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/journal_fixture.hpp"
#include "vx/journal/period.hpp"
#include "vx/journal/stats.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal {
namespace {

using namespace std::chrono_literals;

// A text that does not parse records a test failure that quotes it, yet the helper still returns
// the default time point. The caller therefore carries on with a usable value instead of reading
// an empty result.
TimePoint at(std::string_view iso) {
  const auto time = parse_utc(iso);
  EXPECT_TRUE(time.has_value()) << iso;
  return time.value_or(TimePoint{});
}

// The defaults describe an operation that took one second and has neither a failing stage nor an
// error, so a test spells out only what its case depends on.
StatsRow row(std::string_view started, Flow flow, std::string uid, Result result, std::string failed_at = {},
             std::int64_t duration_ms = 1000, std::string error = {}) {
  // The counter lives as long as the process, so ids differ across all tests and follow the order
  // of the calls, not the start times. A row built later can therefore start earlier and still
  // have the higher id, which is what the case about order by start time relies on.
  static std::int64_t next_id = 0;
  StatsRow r;
  r.id = ++next_id;
  r.started_at = at(started);
  r.station_id = "station-1";
  r.flow = flow;
  r.chip_uid = std::move(uid);
  r.result = result;
  r.failed_at = std::move(failed_at);
  r.error = std::move(error);
  r.duration_ms = duration_ms;
  return r;
}

// Exactly four hours long; the pace test divides by that length, so moving either end changes its
// expected 10 / 4 fobs an hour.
const Period kMorning{at("2024-05-01T08:00:00Z"), at("2024-05-01T12:00:00Z")};

// Sets TZ for a test's lifetime and puts the previous value back.
class ScopedTimeZone {
 public:
  // TZ belongs to the whole process, so objects of this class must end in the reverse order of
  // their creation, as scopes ensure. Code that reads local time has to run while the object is
  // alive.
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the variable changes.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A variable that was not set before is removed again rather than left empty, since an empty TZ
  // is a setting of its own. The tzset call makes the C library take up the restored value.
  ~ScopedTimeZone() {
    saved_ ? ::setenv("TZ", saved_->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }
  // A copy would restore TZ a second time, possibly after another object had already set a
  // different zone.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Empty when TZ was not set at construction, which differs from a TZ that was set to an empty
  // string.
  std::optional<std::string> saved_;
};

TEST(JournalStats, WhichOperationsMakeFobsAndWhichPassed) {
  struct Case {
    const char* name;
    std::vector<StatsRow> rows;
    // These count fobs, not rows. In each case tried is the sum of passed and failed, and
    // first_pass counts a part of passed.
    std::size_t tried, passed, failed, first_pass;
  };
  // Rows with the same chip UID fold into one fob, whose latest row in the period decides between
  // passed and failed. A first pass also needs no earlier failed row in the period and, for
  // Production, no stage on the success. Two server-driven rows of 04a1, failed at 09:00 and
  // successful at 09:01, thus give tried 1, passed 1, failed 0, first_pass 0. The two rows with an
  // empty UID must not fold: merged, they would give one failed fob instead of one passed and one
  // failed.
  const Case cases[] = {
      {"production on its first attempt",
       {row("2024-05-01T09:00:00Z", Flow::Production, "04a1", Result::Success)}, 1, 1, 0, 1},
      {"production passed after a retry: it keeps the stage the first attempt failed at",
       {row("2024-05-01T09:00:00Z", Flow::Production, "04a1", Result::Success, "PAYLOAD_DELIVERY")}, 1, 1, 0, 0},
      {"a provision success with a stage is still one attempt",
       {row("2024-05-01T09:00:00Z", Flow::Provision, "04a1", Result::Success, "validation")}, 1, 1, 0, 1},
      {"the server-driven retry is a row of its own",
       {row("2024-05-01T09:00:00Z", Flow::ServerDriven, "04a1", Result::Failed, "PAYLOAD_DELIVERY"),
        row("2024-05-01T09:01:00Z", Flow::ServerDriven, "04a1", Result::Success)},
       1, 1, 0, 0},
      {"a fob's last operation decides",
       {row("2024-05-01T09:00:00Z", Flow::Provision, "04a1", Result::Success),
        row("2024-05-01T09:05:00Z", Flow::Production, "04a1", Result::Failed, "validation")},
       1, 0, 1, 0},
      {"order is by start time, not by the order given",
       {row("2024-05-01T09:05:00Z", Flow::Production, "04a1", Result::Success),
        row("2024-05-01T09:00:00Z", Flow::Production, "04a1", Result::Failed, "scp03")},
       1, 1, 0, 0},
      {"interrupted is a failure",
       {row("2024-05-01T09:00:00Z", Flow::Provision, "04a1", Result::Interrupted, "", 0)}, 1, 0, 1, 0},
      {"validate, re-install and running operations make no fob",
       {row("2024-05-01T09:00:00Z", Flow::Validate, "04a1", Result::Success),
        row("2024-05-01T09:00:00Z", Flow::Reinstall, "04a2", Result::Failed),
        row("2024-05-01T09:00:00Z", Flow::Production, "04a3", Result::Started)},
       0, 0, 0, 0},
      {"the period holds its start and not its end",
       {row("2024-05-01T07:59:59.999Z", Flow::Production, "04a1", Result::Success),
        row("2024-05-01T08:00:00Z", Flow::Production, "04a2", Result::Success),
        row("2024-05-01T12:00:00Z", Flow::Production, "04a3", Result::Success)},
       1, 1, 0, 1},
      {"the failure before the period is not seen",
       {row("2024-05-01T07:00:00Z", Flow::Production, "04a1", Result::Failed, "scp03"),
        row("2024-05-01T09:00:00Z", Flow::Production, "04a1", Result::Success)},
       1, 1, 0, 1},
      {"operations without a chip UID are fobs of their own",
       {row("2024-05-01T09:00:00Z", Flow::Production, "", Result::Success),
        row("2024-05-01T09:01:00Z", Flow::Production, "", Result::Failed, "connect")},
       2, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Summary s = compute_line_stats(c.rows, kMorning).summary;
    EXPECT_EQ(s.tried, c.tried);
    EXPECT_EQ(s.passed, c.passed);
    EXPECT_EQ(s.failed, c.failed);
    EXPECT_EQ(s.first_pass, c.first_pass);
  }
}

// Ten fobs on the morning shift: 8 passed (6 the first time), 2 failed.
std::vector<StatsRow> shift_rows() {
  // The order matters to the station test, which assigns stations by index: eleven rows stand for
  // ten fobs because 04c1 has two. Adding, removing or moving a row changes the expected counts in
  // several tests.
  std::vector<StatsRow> rows;
  // Six clean first passes start a minute apart from 08:00 and take 2000 to 2500 ms in steps of
  // 100, which puts them at the low end of the sorted times.
  for (int i = 0; i < 6; ++i) {
    rows.push_back(row(fmt::format("2024-05-01T08:{:02}:00Z", i), Flow::Production, fmt::format("04b{}", i),
                       Result::Success, "", 2000 + 100 * i));
  }
  // A Production success that carries a stage passed only after a retry, so this fob raises the
  // yield but not the first-pass yield.
  rows.push_back(row("2024-05-01T09:00:00Z", Flow::Production, "04c0", Result::Success, "PAYLOAD_DELIVERY", 9000));
  // The failed row and the success after it are one fob: it counts as passed but not at the first
  // attempt, and its time is 3000 + 4000 ms. The failure still appears among the stages.
  rows.push_back(row("2024-05-01T09:10:00Z", Flow::ServerDriven, "04c1", Result::Failed, "PAYLOAD_DELIVERY", 3000,
                     "card said no"));
  rows.push_back(row("2024-05-01T09:11:00Z", Flow::ServerDriven, "04c1", Result::Success, "", 4000));
  // The bracketed attempt at the end of the error lets the stage test check that the same fault is
  // grouped whatever its attempt number.
  rows.push_back(row("2024-05-01T10:00:00Z", Flow::Production, "04d0", Result::Failed, "validation", 30000,
                     "Validation failed: signature (attempt 3/3)"));
  // An interrupted operation has no stage and a duration of 0: it counts as a failed fob but must
  // stay out of the times, or the median would shift.
  rows.push_back(row("2024-05-01T10:30:00Z", Flow::Provision, "04d1", Result::Interrupted, "", 0,
                     "station stopped during the operation"));
  return rows;
}

TEST(JournalStats, YieldsPaceAndNearestRankTimes) {
  const Summary s = compute_line_stats(shift_rows(), kMorning).summary;
  EXPECT_EQ(s.tried, 10u);
  EXPECT_EQ(s.passed, 8u);
  EXPECT_EQ(s.failed, 2u);
  EXPECT_EQ(s.first_pass, 6u);
  // The ratios are optional. The fallback of -1 lies outside their range, so a missing value fails
  // the comparison instead of being dereferenced.
  EXPECT_DOUBLE_EQ(s.yield_percent.value_or(-1), 80.0);
  EXPECT_DOUBLE_EQ(s.first_pass_yield_percent.value_or(-1), 60.0);
  EXPECT_DOUBLE_EQ(s.fobs_per_hour.value_or(-1), 10.0 / 4.0);        // over the four hours asked for
  EXPECT_DOUBLE_EQ(s.fobs_per_active_hour.value_or(-1), 10.0 / 3.0);  // 08, 09 and 10 o'clock
  // The interrupted fob has no time; the server-driven fob's two rows add up (7000 ms).
  // Sorted: 2000 2100 2200 2300 2400 2500 7000 9000 30000.
  EXPECT_EQ(s.timed_fobs, 9u);
  EXPECT_EQ(s.median_ms, 2400);  // rank ceil(4.5) = 5
  EXPECT_EQ(s.p95_ms, 30000);    // rank ceil(8.55) = 9

  // Without a start, the pace is counted from the first operation on.
  const Summary all = compute_line_stats(shift_rows(), Period{std::nullopt, at("2024-05-01T13:00:00Z")}).summary;
  // The first row starts at 08:00 and the period ends at 13:00, hence five hours for the same ten
  // fobs.
  EXPECT_DOUBLE_EQ(all.fobs_per_hour.value_or(-1), 10.0 / 5.0);
}

// Nearest rank picks one of the given times and does not interpolate. For 100 and 300 the median
// has rank ceil(0.5 * 2) = 1, so it is 100 and not 200, while p95 has rank ceil(1.9) = 2, so it is
// 300. With twenty times 0.95 * 20 is exactly 19, where a rounding error upwards would pick 20000
// instead of 19000.
TEST(JournalStats, PercentilesOfSmallAndUnorderedSets) {
  struct Case {
    std::vector<std::int64_t> times;
    std::int64_t median, p95;
  };
  const Case cases[] = {
      {{4200}, 4200, 4200},
      {{300, 100}, 100, 300},
      {{500, 100, 400, 200, 300}, 300, 500},
      // 1..20 seconds: rank 10 and rank 19.
      {{20000, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000, 12000, 13000, 14000, 15000, 16000,
        17000, 18000, 19000},
       10000, 19000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.times.size());
    std::vector<StatsRow> rows;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      // Each time gets a chip UID of its own; with a shared UID the durations would add up to a
      // single fob's time.
      rows.push_back(
          row("2024-05-01T09:00:00Z", Flow::Production, fmt::format("04e{}", i), Result::Success, "", c.times[i]));
    }
    const Summary s = compute_line_stats(rows, kMorning).summary;
    EXPECT_EQ(s.median_ms, c.median);
    EXPECT_EQ(s.p95_ms, c.p95);
  }
}

TEST(JournalStats, AnEmptyPeriodHasCountsOfZeroAndNoRatios) {
  // Having no rows at all and having rows that lie outside the period must give the same result.
  for (const auto& rows : {std::vector<StatsRow>{}, shift_rows()}) {
    const LineStats stats = compute_line_stats(rows, Period{at("2024-06-01T00:00:00Z"), at("2024-06-02T00:00:00Z")});
    EXPECT_EQ(stats.summary.tried, 0u);
    EXPECT_EQ(stats.summary.passed + stats.summary.failed + stats.summary.first_pass + stats.summary.timed_fobs, 0u);
    // With no fob tried there is nothing to divide by, so the yields are absent rather than 0,
    // which would read as a line where every fob failed.
    EXPECT_FALSE(stats.summary.yield_percent || stats.summary.first_pass_yield_percent);
    // The period has both ends, so its length is known and the pace is a real 0. An empty optional
    // does not equal 0.0, so this also checks that the value is present.
    EXPECT_EQ(stats.summary.fobs_per_hour, 0.0);  // a day without fobs: none an hour
    EXPECT_FALSE(stats.summary.fobs_per_active_hour || stats.summary.median_ms || stats.summary.p95_ms);
    EXPECT_TRUE(stats.hours.empty() && stats.stages.empty() && stats.stations.empty() && stats.time_histogram.empty());
  }
  // With neither a start nor a first operation to count from, the period has no length, and the
  // pace is absent instead of 0.
  EXPECT_FALSE(compute_line_stats({}, Period{std::nullopt, at("2024-06-02T00:00:00Z")}).summary.fobs_per_hour);
}

TEST(JournalStats, FailuresByStageWithTheirMostCommonError) {
  auto rows = shift_rows();
  rows.push_back(row("2024-05-01T10:40:00Z", Flow::Production, "04f0", Result::Failed, "validation", 1000,
                     "Validation failed: signature (attempt 1/1)"));
  rows.push_back(row("2024-05-01T10:41:00Z", Flow::Production, "04f1", Result::Failed, "validation", 1000,
                     "Validation failed: SPID differs"));
  // The text "(attempt 2/x)" is not a number over a number, so it stays and makes this a different
  // error from the row above. Were it dropped, "SPID differs" would have two operations and tie
  // with "signature".
  rows.push_back(row("2024-05-01T10:42:00Z", Flow::Production, "04f1", Result::Failed, "validation", 1000,
                     "Validation failed: SPID differs (attempt 2/x)"));
  const LineStats stats = compute_line_stats(rows, kMorning);
  ASSERT_EQ(stats.stages.size(), 3u);
  // Four operations of three fobs; "(attempt n/N)" is dropped, other brackets stay.
  EXPECT_EQ(stats.stages[0].stage, "validation");
  EXPECT_EQ(stats.stages[0].operations, 4u);
  // 04d0 and 04f0 fail once each and 04f1 twice, so four operations come from three fobs.
  EXPECT_EQ(stats.stages[0].fobs, 3u);
  EXPECT_EQ(stats.stages[0].top_error, "Validation failed: signature");
  EXPECT_EQ(stats.stages[0].top_error_operations, 2u);
  // Equal counts keep the stages' name order; the failure before the retry's success counts.
  EXPECT_EQ(stats.stages[1].stage, "PAYLOAD_DELIVERY");
  EXPECT_EQ(stats.stages[1].top_error, "card said no");
  // The interrupted row left its stage empty; such an operation is listed under this name instead
  // of under a blank stage.
  EXPECT_EQ(stats.stages[2].stage, "interrupted");
  EXPECT_EQ(stats.stages[2].top_error, "station stopped during the operation");
}

// Which operations count for the containers: those that count for the fobs, each by what it
// recorded of its container and its usage report.
TEST(JournalStats, WhatBecameOfTheContainers) {
  struct Facts {
    bool names_container, container_written;
    // Empty means that the operation has no usage report, which counts neither as sent nor as
    // pending.
    std::optional<UsageState> usage;
  };
  // Takes the row by value and returns it with the three container facts set, so that each entry
  // below reads as one expression.
  const auto with = [](StatsRow r, Facts facts) {
    r.names_container = facts.names_container;
    r.container_written = facts.container_written;
    r.usage_report = facts.usage;
    return r;
  };
  const std::vector<StatsRow> rows{
      // Server-driven: passed and reported; passed with its report pending; the container
      // written but the read-back failed; the signature check refused it; no container at all.
      with(row("2024-05-01T09:00:00Z", Flow::ServerDriven, "04a1", Result::Success), {true, true, UsageState::Sent}),
      with(row("2024-05-01T09:01:00Z", Flow::ServerDriven, "04a2", Result::Success), {true, true, UsageState::Pending}),
      with(row("2024-05-01T09:02:00Z", Flow::ServerDriven, "04a3", Result::Failed, "validation"), {true, true, {}}),
      with(row("2024-05-01T09:03:00Z", Flow::ServerDriven, "04a3", Result::Failed, "Verify Container Signature"),
           {true, false, {}}),
      with(row("2024-05-01T09:04:00Z", Flow::ServerDriven, "04a4", Result::Failed, "scp03"), {false, false, {}}),
      // From folders: one written and passed, one chosen and never written (interrupted).
      with(row("2024-05-01T09:05:00Z", Flow::Production, "04a5", Result::Success), {true, true, {}}),
      with(row("2024-05-01T09:06:00Z", Flow::Provision, "04a6", Result::Interrupted, "", 0), {true, false, {}}),
      // Not counted: still running, before the period, a validation.
      with(row("2024-05-01T09:07:00Z", Flow::ServerDriven, "04a7", Result::Started), {true, true, {}}),
      with(row("2024-05-01T07:00:00Z", Flow::ServerDriven, "04a8", Result::Success), {true, true, UsageState::Sent}),
      with(row("2024-05-01T09:08:00Z", Flow::Validate, "04a1", Result::Success), {true, false, {}}),
  };
  const ContainerFigures figures = compute_line_stats(rows, kMorning).containers;
  // The figures count operations, not fobs: both rows of 04a3 are among the six that name a
  // container, and 04a4 is not, as it names none. Four were written (04a1, 04a2, the first 04a3
  // row, 04a5), and three of those passed, because that 04a3 row failed after the write.
  EXPECT_EQ(figures, (ContainerFigures{.fetched = 6,
                                       .written = 4,
                                       .written_and_passed = 3,
                                       .usage_reports_sent = 1,
                                       .usage_reports_pending = 1}));
  EXPECT_EQ(compute_line_stats({}, kMorning).containers, ContainerFigures{});
}

TEST(JournalStats, HoursAreUtcHoursLabelledInLocalTime) {
  struct Case {
    // A POSIX TZ rule, which needs no zone database on the machine. Its sign is reversed: CET-1
    // lies one hour ahead of UTC. M3.5.0 and M10.5.0/3 are the last Sundays of March and October,
    // with the change at 02:00 by default and at 03:00 where given.
    const char* zone;
    std::vector<const char*> starts;  // one passed fob each
    std::vector<std::pair<std::string, int>> buckets;  // label, UTC offset in minutes
  };
  // Buckets follow UTC hours and only their labels are local. On 2024-10-27, 00:30 and 00:40 UTC
  // read 02:30 and 02:40 at +120 minutes and 01:30 UTC reads 02:30 at +60, so two buckets share a
  // label and only the offset tells them apart. In the half-hour zone 19:10 UTC belongs to the UTC
  // hour from 19:00, which reads 00:30 on the next date.
  const Case cases[] = {
      {"UTC0", {"2024-05-01T23:59:59.999Z", "2024-05-02T00:00:00Z"}, {{"2024-05-01 23:00", 0}, {"2024-05-02 00:00", 0}}},
      // Across local midnight: 23:30 and 00:15 in Berlin, on two dates, one UTC date.
      {"CET-1CEST,M3.5.0,M10.5.0/3",
       {"2024-05-01T21:30:00Z", "2024-05-01T22:15:00Z"},
       {{"2024-05-01 23:00", 120}, {"2024-05-02 00:00", 120}}},
      // Clocks forward at 02:00: two UTC hours in a row read 01:00 and 03:00.
      {"CET-1CEST,M3.5.0,M10.5.0/3",
       {"2024-03-31T00:30:00Z", "2024-03-31T01:30:00Z"},
       {{"2024-03-31 01:00", 60}, {"2024-03-31 03:00", 120}}},
      // Clocks back at 03:00: the hour from 02:00 comes twice and stays two buckets.
      {"CET-1CEST,M3.5.0,M10.5.0/3",
       {"2024-10-27T00:30:00Z", "2024-10-27T00:40:00Z", "2024-10-27T01:30:00Z"},
       {{"2024-10-27 02:00", 120}, {"2024-10-27 02:00", 60}}},
      // A zone half an hour off: the UTC hour starts at half past.
      {"IST-5:30", {"2024-05-01T19:10:00Z"}, {{"2024-05-02 00:30", 330}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.zone, c.starts.front()));
    // Has to stand before the figures are computed, since the labels depend on it. It ends with
    // each pass of the loop, so every case starts from the original zone.
    const ScopedTimeZone zone(c.zone);
    std::vector<StatsRow> rows;
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      rows.push_back(row(c.starts[i], Flow::Production, fmt::format("04h{}", i), Result::Success));
    }
    const LineStats stats = compute_line_stats(rows, Period{std::nullopt, at("2025-01-01T00:00:00Z")});
    std::vector<std::pair<std::string, int>> buckets;
    std::size_t passed = 0;
    for (const HourBucket& h : stats.hours) {
      buckets.emplace_back(h.local_label, h.utc_offset_minutes);
      EXPECT_EQ(h.utc_start, std::chrono::floor<std::chrono::hours>(h.utc_start));
      passed += h.passed;
    }
    EXPECT_EQ(buckets, c.buckets);
    // Every row is a success of its own fob, so the sum over the buckets shows that none was lost
    // or counted twice where the clocks change.
    EXPECT_EQ(passed, c.starts.size());
  }
}

TEST(JournalStats, AFobIsCountedInTheHourOfItsLastOperation) {
  const ScopedTimeZone zone("UTC0");
  const std::vector<StatsRow> rows{
      row("2024-05-01T08:59:00Z", Flow::ServerDriven, "04a1", Result::Failed, "scp03"),
      row("2024-05-01T09:01:00Z", Flow::ServerDriven, "04a1", Result::Success),
      row("2024-05-01T09:30:00Z", Flow::Production, "04a2", Result::Failed, "scp03"),
  };
  const LineStats stats = compute_line_stats(rows, kMorning);
  // 04a1 failed at 08:59 and passed at 09:01, so it belongs to the 09:00 bucket alone. The earlier
  // failure neither opens a bucket for 08:00 nor adds to the failed count.
  ASSERT_EQ(stats.hours.size(), 1u);
  EXPECT_EQ(stats.hours[0].utc_start, at("2024-05-01T09:00:00Z"));
  EXPECT_EQ(stats.hours[0].passed, 1u);
  EXPECT_EQ(stats.hours[0].failed, 1u);
}

TEST(JournalStats, HistogramBinsCoverEveryTimedFob) {
  struct Case {
    std::vector<std::int64_t> times;
    std::int64_t first_from, width;
    std::vector<std::size_t> fobs;
  };
  // A bin holds its lower edge and not its upper one: with width 500 from 3000, the times 4000 and
  // 4499 share the third bin and 9500 opens the fourteenth. Empty bins in between are kept. Times
  // of 0 and 190 fit twenty bins of 10; with 200 that width would need twenty-one, and the
  // expected width is 20, which gives eleven.
  const Case cases[] = {
      {{7}, 7, 1, {1}},
      {{3100, 3900, 4000, 4499, 9500}, 3000, 500, {1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{0, 190}, 0, 10, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{0, 200}, 0, 20, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.times.back());
    std::vector<StatsRow> rows;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      rows.push_back(
          row("2024-05-01T09:00:00Z", Flow::Production, fmt::format("04g{}", i), Result::Success, "", c.times[i]));
    }
    const auto bins = compute_line_stats(rows, kMorning).time_histogram;
    ASSERT_EQ(bins.size(), c.fobs.size());
    std::vector<std::size_t> fobs;
    for (std::size_t i = 0; i < bins.size(); ++i) {
      // Together with the width check this shows that the bins follow each other without gaps or
      // overlaps.
      EXPECT_EQ(bins[i].from_ms, c.first_from + static_cast<std::int64_t>(i) * c.width);
      EXPECT_EQ(bins[i].to_ms - bins[i].from_ms, c.width);
      fobs.push_back(bins[i].fobs);
    }
    EXPECT_EQ(fobs, c.fobs);
  }
}

TEST(JournalStats, EachStationHasItsOwnFigures) {
  auto rows = shift_rows();
  // Even indices move to station-2: rows 0, 2, 4, 6, 8 and 10, leaving 1, 3, 5, 7 and 9 to
  // station-1. The fob 04c1 is then tried at both, failed at one and passed at the other, so the
  // stations' tried counts add up to 11 while the line has 10 fobs.
  for (std::size_t i = 0; i < rows.size(); i += 2) rows[i].station_id = "station-2";
  // 04c1's failed row (index 7) is on station-1, its success (index 8) on station-2.
  const LineStats stats = compute_line_stats(rows, kMorning);
  ASSERT_EQ(stats.stations.size(), 2u);
  EXPECT_EQ(stats.stations[0].station_id, "station-1");
  EXPECT_EQ(stats.stations[1].station_id, "station-2");
  EXPECT_EQ(stats.stations[0].summary.tried, 5u);  // 04b1 04b3 04b5 04c1 04d1
  EXPECT_EQ(stats.stations[0].summary.passed, 3u);
  EXPECT_EQ(stats.stations[1].summary.tried, 6u);  // 04b0 04b2 04b4 04c0 04c1 04d1
  EXPECT_EQ(stats.stations[1].summary.passed, 5u);
}

TEST(JournalStats, SinceTakesTimesAndShorthands) {
  const ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const TimePoint now = at("2024-05-01T10:20:00Z");  // 12:20 in Berlin
  struct Case {
    const char* text;
    // Empty stands for no lower limit, as "all" gives. That is a successful parse and differs from
    // the error result that the unreadable texts below produce.
    std::optional<TimePoint> since;
  };
  // A bare date means midnight UTC, whereas "today" means local midnight: 00:00 on 1 May at +02:00
  // is 22:00 UTC on 30 April. The shorthands count back from now, so 8h before 10:20 is 02:20, and
  // "shift" gives the same time.
  const Case cases[] = {
      {"2024-04-30", at("2024-04-30T00:00:00Z")},
      {"2024-05-01T09:00+02:00", at("2024-05-01T07:00:00Z")},
      {"30m", at("2024-05-01T09:50:00Z")},
      {"8h", at("2024-05-01T02:20:00Z")},
      {"shift", at("2024-05-01T02:20:00Z")},
      {"24h", at("2024-04-30T10:20:00Z")},
      {"7d", at("2024-04-24T10:20:00Z")},
      {"today", at("2024-04-30T22:00:00Z")},
      {"all", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto since = parse_since(c.text, now);
    ASSERT_TRUE(since.has_value()) << since.error();
    EXPECT_EQ(*since, c.since);
  }
  // A shorthand needs a whole number above zero directly followed by a known unit, so zero,
  // negative, fractional and spaced forms are refused, as is a date with month 13.
  for (const char* bad : {"", "h", "0h", "-8h", "8x", "8 h", "1.5h", "yesterday", "2024-13-01"}) {
    SCOPED_TRACE(bad);
    const auto since = parse_since(bad, now);
    ASSERT_FALSE(since.has_value());
    // The message has to begin with this text and quote the input; what follows it is left open.
    EXPECT_EQ(since.error().find(fmt::format("cannot read the time '{}'", bad)), 0u) << since.error();
  }
  // Midnight has the offset it had then: CET on the day the clocks go forward, CEST after.
  EXPECT_EQ(local_midnight(at("2024-03-31T20:00:00Z")), at("2024-03-30T23:00:00Z"));
  // Taking the offset of the given time would be wrong on the day of the change: 20:00 UTC on 31
  // March is already at +02:00, but that day's midnight was still at +01:00 and so falls at 23:00
  // UTC, not 22:00.
  EXPECT_EQ(local_midnight(at("2024-04-01T20:00:00Z")), at("2024-03-31T22:00:00Z"));
}

// The read: only the operations that count and the period's, through a connection that
// neither creates nor changes the file.
TEST(JournalStatsRead, ReadsThePeriodsCountedOperations) {
  const testing::JournalFolder folder;
  testing::TestClock clock;  // 2024-05-01T08:00:00Z
  {
    Journal journal = folder.open({.station_id = "line-3", .clock = clock.source()});
    // Each call moves the clock by 2.5 s and then 10 min, so the five operations start at
    // 08:00:00, 08:10:02.5, 08:20:05, 08:30:07.5 and 08:40:10. A failed ASSERT inside the lambda
    // leaves only the lambda, and the test goes on.
    const auto record = [&](Flow flow, const char* uid, std::optional<OperationEnd> end) {
      OperationStart start = testing::provision_start(uid);
      start.flow = flow;
      const auto id = journal.begin(start);
      ASSERT_TRUE(id) << id.error();
      // Time passes between begin and finish, and this step is what the stored duration of 2500 ms
      // comes from.
      clock.advance(2500ms);
      if (end) {
        ASSERT_TRUE(journal.finish(*id, *end));
      }
      clock.advance(10min);
    };
    record(Flow::Production, "04A1", OperationEnd{.result = Result::Success});
    record(Flow::Production, "04a2", OperationEnd{.result = Result::Failed, .failed_at = "scp03", .error = "no"});
    record(Flow::Validate, "04a1", OperationEnd{.result = Result::Success});
    record(Flow::ServerDriven, "04a3", std::nullopt);  // still running
    record(Flow::Provision, "04a4", OperationEnd{.result = Result::Success});
  }
  // Measured after the block above has closed the journal, so that a later difference could only
  // come from the reads.
  const auto size_before = std::filesystem::file_size(folder.file);
  const Period period{at("2024-05-01T08:10:00Z"), at("2024-05-01T08:50:00Z")};
  const auto rows = read_stats_rows(folder.file, period);
  ASSERT_TRUE(rows) << rows.error();
  // Four operations start within the period, but the validation and the one still running do not
  // count, which leaves 04a2 and 04a4.
  ASSERT_EQ(rows->size(), 2u);
  // Picks the row by its flow, so the test does not depend on the order in which the rows are
  // returned.
  const StatsRow& failed = (*rows)[0].flow == Flow::Production ? (*rows)[0] : (*rows)[1];
  EXPECT_EQ(failed.started_at, at("2024-05-01T08:10:02.500Z"));
  EXPECT_EQ(failed.station_id, "line-3");
  EXPECT_EQ(failed.chip_uid, "04a2");
  EXPECT_EQ(failed.result, Result::Failed);
  EXPECT_EQ(failed.failed_at, "scp03");
  EXPECT_EQ(failed.error, "no");
  EXPECT_EQ(failed.duration_ms, 2500);
  EXPECT_EQ(std::filesystem::file_size(folder.file), size_before);

  const auto all = line_stats(folder.file, Period{std::nullopt, at("2024-05-02T00:00:00Z")});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->summary.tried, 3u);  // 04a1 (stored lower-case), 04a2, 04a4
  EXPECT_EQ(all->summary.passed, 2u);

  // Reading a path without a file has to fail and must not leave a new, empty database behind, as
  // the check after it confirms.
  const auto missing = read_stats_rows(folder.dir.path() / "none.sqlite", period);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "production journal unavailable: unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(folder.dir.path() / "none.sqlite"));

  // The temporary connection closes at the end of the statement, so the changed version is in the
  // file before the next read, which must refuse a schema newer than it knows.
  SQLite::Database(folder.file.string(), SQLite::OPEN_READWRITE).exec("PRAGMA user_version = 99");
  const auto newer = read_stats_rows(folder.file, period);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error(), "production journal unavailable: journal schema version 99 is newer than this station (4)");
}

// The containers as the file holds them: the server's container noted on its row, the mark
// of a written one, the usage reports' states.
TEST(JournalStatsRead, ReadsWhatBecameOfTheContainers) {
  const testing::JournalFolder folder;
  testing::TestClock clock;
  {
    Journal journal = folder.open({.clock = clock.source()});
    struct Op {
      Flow flow;
      // An empty text marks an operation that ended before any container was known.
      const char* source;  // noted once known
      bool written;
      Result result;
      std::optional<UsageState> usage;
    };
    const Op ops[] = {
        {Flow::ServerDriven, "uuid-1 / cid-1", true, Result::Success, UsageState::Sent},
        {Flow::ServerDriven, "uuid-2", true, Result::Success, UsageState::Pending},
        {Flow::ServerDriven, "uuid-3", false, Result::Failed, std::nullopt},
        {Flow::ServerDriven, "", false, Result::Failed, std::nullopt},
        {Flow::Production, "box-04b5", true, Result::Failed, std::nullopt},
    };
    int n = 0;
    for (const Op& op : ops) {
      OperationStart start = testing::provision_start(fmt::format("04b{}", ++n));
      start.flow = op.flow;
      // A server-driven operation begins without a source and gets it through note_source later,
      // while the folder flow names its container from the start. Both ways have to count as
      // fetched.
      start.source = op.flow == Flow::ServerDriven ? "" : op.source;
      const auto id = journal.begin(start);
      ASSERT_TRUE(id) << id.error();
      // Compares the first character, not the pointer, so the operation with an empty source gets
      // no note and stays out of the fetched count.
      if (op.flow == Flow::ServerDriven && *op.source != '\0') {
        ASSERT_TRUE(journal.note_source(*id, op.source));
      }
      if (op.written) {
        ASSERT_TRUE(journal.mark_container_written(*id));
      }
      if (op.usage) {
        ASSERT_TRUE(journal.record_usage_report(UsageReport{.operation_id = *id, .container = op.source, .state = *op.usage}));
      }
      ASSERT_TRUE(journal.finish(*id, OperationEnd{.result = op.result}));
      clock.advance(1min);
    }
  }
  const auto stats = line_stats(folder.file, Period{std::nullopt, at("2024-05-02T00:00:00Z")});
  ASSERT_TRUE(stats) << stats.error();
  // Four of the five operations name a container. The first two and box-04b5 were written, but
  // box-04b5 failed afterwards, so only two are both written and passed.
  EXPECT_EQ(stats->containers, (ContainerFigures{.fetched = 4,
                                                 .written = 3,
                                                 .written_and_passed = 2,
                                                 .usage_reports_sent = 1,
                                                 .usage_reports_pending = 1}));
}

}  // namespace
}  // namespace vx::journal
