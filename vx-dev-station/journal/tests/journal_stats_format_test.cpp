// The figures as the command line prints them: CSV that parses back into equal-width
// records, JSON that parses with nulls for figures that do not exist, the table's lines.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "csv_records.hpp"
#include "vx/journal/stats_format.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal {
namespace {

StatsRow row(std::int64_t id, const char* started, const char* station, const char* uid, Result result,
             const char* failed_at = "", const char* error = "", std::int64_t ms = 2000) {
  StatsRow r;
  r.id = id;
  // Dereferenced unchecked, so callers must pass a time that parse_utc can read.
  r.started_at = *parse_utc(started);
  r.station_id = station;
  r.flow = Flow::Production;
  r.chip_uid = uid;
  r.result = result;
  r.failed_at = failed_at;
  r.error = error;
  r.duration_ms = ms;
  return r;
}

// Three fobs on two stations; an error text that needs quoting, and one that is not UTF-8.
LineStats fixed_stats() {
  // TZ is process-wide, so the old value is copied before it is replaced. An unset variable is
  // remembered as such and removed again below, rather than set to "".
  const char* zone = std::getenv("TZ");
  const std::optional<std::string> saved = zone ? std::optional<std::string>(zone) : std::nullopt;
  ::setenv("TZ", "UTC0", 1);
  // The comma in "st,b" and the quotes and line break in the second error force quoting in CSV.
  // The byte 0xff in the third cannot stand in UTF-8 and tests what the JSON makes of it.
  const std::vector<StatsRow> rows{
      row(1, "2024-05-01T08:00:00Z", "st-a", "04a1", Result::Success, "", "", 2000),
      row(2, "2024-05-01T08:30:00Z", "st-a", "04a2", Result::Failed, "scp03", "card said \"no\", twice\r\nthen left", 3000),
      row(3, "2024-05-01T09:15:00Z", "st,b", "04a3", Result::Failed, "validation", "bad \xff byte", 4000),
  };
  // The period is two hours long, so three fobs make 1.50 per hour, and one pass in three gives
  // 33.33 percent. The times 2000, 3000 and 4000 ms have their median at 3000.
  LineStats stats =
      compute_line_stats(rows, Period{parse_utc("2024-05-01T08:00:00Z"), *parse_utc("2024-05-01T10:00:00Z")});
  // The zone is put back before anything is formatted, so the local hours the tests expect have to
  // be settled while the figures are computed.
  saved ? ::setenv("TZ", saved->c_str(), 1) : ::unsetenv("TZ");
  return stats;
}

TEST(JournalStatsFormat, CsvIsOneTableOfEqualRecords) {
  const LineStats stats = fixed_stats();
  struct Case {
    std::optional<StatsBreakdown> by;
    std::size_t records;  // with the header
    std::string first_field;
    std::vector<std::pair<std::string, std::string>> some_fields;  // column, value in the first data record
  };
  // The counts include the header: the summary has one data record, and each breakdown has two,
  // for hours 08 and 09, stages scp03 and validation, and two stations. Only the first data record
  // is compared. For stations that is "st,b", because a comma sorts before a hyphen.
  const Case cases[] = {
      {std::nullopt, 2, "since",
       {{"since", "2024-05-01T08:00:00.000Z"}, {"fobs_tried", "3"}, {"passed", "1"}, {"yield_percent", "33.33"},
        {"fobs_per_hour", "1.50"}, {"median_ms", "3000"}}},
      {StatsBreakdown::Hour, 3, "hour_utc",
       {{"hour_utc", "2024-05-01T08:00:00.000Z"}, {"hour_local", "2024-05-01 08:00"}, {"passed", "1"}, {"failed", "1"}}},
      {StatsBreakdown::Stage, 3, "failed_at",
       {{"failed_at", "scp03"}, {"top_error", "card said \"no\", twice\r\nthen left"}, {"top_error_operations", "1"}}},
      {StatsBreakdown::Station, 3, "station_id",
       {{"station_id", "st,b"}, {"fobs_tried", "1"}, {"yield_percent", "0.00"}, {"median_ms", "4000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_field);
    const auto text = format_line_stats(stats, "csv", c.by);
    ASSERT_TRUE(text) << text.error();
    // The records are counted after parsing, not by line breaks: the quoted error of the scp03
    // stage holds one and must still be part of a single record.
    const auto records = csv_records(*text);
    ASSERT_EQ(records.size(), c.records) << *text;
    for (const auto& record : records) EXPECT_EQ(record.size(), records[0].size());
    EXPECT_EQ(records[0][0], c.first_field);
    for (const auto& [column, value] : c.some_fields) {
      // Columns are found by their header name, so adding or moving one does not break these
      // checks as long as the first stays first.
      const auto at = std::find(records[0].begin(), records[0].end(), column);
      ASSERT_NE(at, records[0].end()) << column;
      EXPECT_EQ(records[1][static_cast<std::size_t>(at - records[0].begin())], value) << column;
    }
  }
}

TEST(JournalStatsFormat, JsonParsesWithNullsForWhatDoesNotExist) {
  const auto text = format_line_stats(fixed_stats(), "json", std::nullopt);
  ASSERT_TRUE(text) << text.error();
  // A single newline in the whole text: the JSON is not spread over lines, and the line break
  // inside an error text has to be escaped.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 1);
  const auto j = nlohmann::json::parse(*text);  // throws, failing the test, when malformed
  EXPECT_EQ(j["period"]["since"], "2024-05-01T08:00:00.000Z");
  EXPECT_EQ(j["summary"]["fobs_tried"], 3);
  EXPECT_EQ(j["summary"]["first_pass"], 1);
  // With only three times the 95th percentile is the largest of them.
  EXPECT_EQ(j["summary"]["p95_ms"], 4000);
  EXPECT_EQ(j["by_hour"].size(), 2u);
  EXPECT_EQ(j["by_hour"][1]["failed"], 1);
  // The bytes EF BF BD are U+FFFD, the replacement character, in place of the lone 0xff. One bad
  // byte in a card's error must not stop the output.
  EXPECT_EQ(j["by_stage"][1]["top_error"], "bad \xef\xbf\xbd byte");
  EXPECT_EQ(j["by_station"][0]["station_id"], "st,b");  // by id: ',' sorts before '-'
  EXPECT_EQ(j["by_station"][1]["passed"], 1);
  // Ten steps cover 2000 to 4000 ms, and an eleventh begins at 4000, because the slowest fob lies
  // exactly on that edge and needs a bin of its own.
  EXPECT_EQ(j["time_histogram"].size(), 11u);  // 2 s to 4 s in 200 ms steps
  EXPECT_EQ(j["time_histogram"][10]["from_ms"], 4000);
  EXPECT_EQ(j["time_histogram"][10]["fobs"], 1);

  // Asking for one breakdown keeps the summary and leaves out the other breakdowns and the
  // histogram.
  const auto stage_only = nlohmann::json::parse(*format_line_stats(fixed_stats(), "json", StatsBreakdown::Stage));
  EXPECT_TRUE(stage_only.contains("by_stage") && stage_only.contains("summary"));
  EXPECT_FALSE(stage_only.contains("by_hour") || stage_only.contains("by_station") ||
               stage_only.contains("time_histogram"));

  // No rows and no start of the period. A yield would be 0 / 0 here and there is no time to take a
  // median of, so these figures must be null and not 0, which would read as a measured value.
  const LineStats empty = compute_line_stats({}, Period{std::nullopt, *parse_utc("2024-05-01T10:00:00Z")});
  const auto none = nlohmann::json::parse(*format_line_stats(empty, "json", std::nullopt));
  EXPECT_TRUE(none["period"]["since"].is_null());
  for (const char* figure : {"yield_percent", "first_pass_yield_percent", "fobs_per_hour", "median_ms", "p95_ms"}) {
    EXPECT_TRUE(none["summary"][figure].is_null()) << figure;
  }
}

TEST(JournalStatsFormat, TableShowsTheSummaryAndTheBreakdownAsked) {
  const auto all = format_line_stats(fixed_stats(), "table", std::nullopt);
  ASSERT_TRUE(all) << all.error();
  // Each expected text runs to the end of its line, so nothing may follow the last value. The
  // table rounds the yield to 33.3, where the CSV has 33.33. The CR and LF inside the card's error
  // come out as two spaces, which keeps each stage on one line.
  for (const char* line : {"fobs tried            3\n", "yield                 33.3 %\n",
                           "time per fob          median 3.000 s, 95th percentile 4.000 s (3 fobs)\n",
                           "2024-05-01 09:00  UTC+00:00        0       1\n",
                           "scp03                1     1  card said \"no\", twice  then left (1x)\n"}) {
    EXPECT_NE(all->find(line), std::string::npos) << line << "\nin\n" << *all;
  }
  const auto stations = format_line_stats(fixed_stats(), "table", StatsBreakdown::Station);
  EXPECT_NE(stations->find("per station\n"), std::string::npos);
  EXPECT_EQ(stations->find("per hour\n"), std::string::npos);

  // A near miss of a known name must be refused with the list of formats, not taken for json.
  const auto bad = format_line_stats(fixed_stats(), "jsonl", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown journal stats format 'jsonl' (table, csv or json)");
}

// The containers come with the summary in the table and the JSON, whatever the breakdown.
TEST(JournalStatsFormat, ContainersInTheTableAndTheJson) {
  LineStats stats = fixed_stats();
  // Set by hand after the computation, with five different numbers, so that two figures swapped in
  // the output would show.
  stats.containers = ContainerFigures{.fetched = 5, .written = 4, .written_and_passed = 3,
                                      .usage_reports_sent = 2, .usage_reports_pending = 1};
  // The empty optional asks for every breakdown, the other for stations only; the container
  // figures must appear in both.
  for (const std::optional<StatsBreakdown> by : {std::optional<StatsBreakdown>{}, std::optional(StatsBreakdown::Station)}) {
    SCOPED_TRACE(by ? "by station" : "every breakdown");
    const auto table = format_line_stats(stats, "table", by);
    ASSERT_TRUE(table) << table.error();
    // One search for the whole block, so the heading must start a line and the five lines must
    // follow it in this order with nothing between.
    EXPECT_NE(table->find("\ncontainers\n"
                          "fetched                5\n"
                          "written                4\n"
                          "written and passed     3\n"
                          "usage reports sent     2\n"
                          "usage reports pending  1\n"),
              std::string::npos)
        << *table;
    // The container labels are longer and push their values one column further right. The summary
    // must keep its own, narrower padding.
    EXPECT_EQ(table->find("fobs tried            3\n"), table->find("fobs tried")) << "the summary's lines stay as they were";

    // Compares the whole object, so a missing, renamed or extra key fails as well as a wrong
    // number.
    const auto json = nlohmann::json::parse(*format_line_stats(stats, "json", by));
    EXPECT_EQ(json["containers"], nlohmann::json::parse(R"({"fetched":5,"written":4,"written_and_passed":3,)"
                                                         R"("usage_reports_sent":2,"usage_reports_pending":1})"));
  }
}

}  // namespace
}  // namespace vx::journal
