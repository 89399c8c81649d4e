/*
 * Fills a journal with fixed operations, then holds two ways of reading it against each other.
 * seed_listing moves the test clock before each start and again before each finish, so the journal
 * has to run on that clock for its start times and durations to follow the table. The checks take
 * only a reader and compare list() and format_operations with for_each and write_listing. They
 * need a seeded journal, since the early-stop check asks for at least three rows.
 */
#include "listing_cases.hpp"

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vx/fixtures/uids.hpp"
#include "vx/journal/format.hpp"
#include "vx/journal/listing.hpp"

namespace vx::journal::testing {
namespace {

struct Seed {
  const char* at;
  Flow flow;
  const char* chip;
  const char* card;
  const char* source;
  std::optional<OperationEnd> end;  // nothing: still running
  // Added to the clock after the start even when there is no end; the one seed still running
  // leaves it at zero.
  std::chrono::milliseconds took{0};
};

const std::vector<Query>& listing_queries() {
  // No expected rows are spelled out: each query is only compared with itself, read two ways. The
  // time 2024-05-03T08:00 is exactly when two seeds start, which tries the edge of the filter.
  // With every filter set, the only success from 2024-05-02 on that carries 04aaaaaaaaaaaa has it
  // as its card's uid. The last uid is one digit off the seeded 04eeeeeeeeeeef.
  static const std::vector<Query> queries{
      {},
      {.limit = 1},
      {.limit = 3},
      {.limit = 0},
      {.limit = 0, .include_audit = true},
      {.since = "2024-05-02"},
      {.since = "2024-05-03T08:00:00.000Z"},
      {.uid = "04AAAAAAAAAAAA"},
      {.result = Result::Failed},
      {.result = Result::Started},
      {.since = "2024-05-02", .uid = "04aaaaaaaaaaaa", .result = Result::Success, .limit = 1},
      {.uid = "04eeeeeeeeeeee"},
  };
  return queries;
}

std::string describe(const Query& q) {
  // A filter that is not set shows as "-", so the second query reads "since - uid - result - limit
  // 1".
  return fmt::format("since {} uid {} result {} limit {}{}", q.since.value_or("-"), q.uid.value_or("-"),
                     q.result ? result_name(*q.result) : "-", q.limit, q.include_audit ? " with audits" : "");
}

}  // namespace

std::vector<std::int64_t> seed_listing(Journal& journal, TestClock& clock) {
  using std::chrono::milliseconds;
  // The cells hold what a format must escape or measure: a two-byte letter, a byte that is no
  // UTF-8, quotes, commas, a line break and an empty source. The \xff escape ends where it should
  // because the n after it is no hex digit.
  const Seed seeds[] = {
      {"2024-05-01T08:00:00Z", Flow::Provision, "04aaaaaaaaaaaa", "c1", "Großhandel-Lieferung-0001-SPID-0001-extra",
       OperationEnd{.result = Result::Success, .audit_json = R"({"trace":["00a4"]})"}, milliseconds(1234)},
      {"2024-05-01T09:00:00Z", Flow::Production, "04bbbbbbbbbbbb", "c2", "FESN2-SPID2",
       OperationEnd{.result = Result::Failed, .failed_at = "STORE DATA", .error = "card said \"no\", twice\r\nthen left",
                    .fesn = "FESN2"},
       milliseconds(3'600'002)},
      {"2024-05-02T08:00:00Z", Flow::ServerDriven, "04aaaaaaaaaaaa", "c3", "bad\xffname / CID-9", std::nullopt},
      {"2024-05-02T09:00:00Z", Flow::Reinstall, "04cccccccccccc", "04aaaaaaaaaaaa", "",
       OperationEnd{.result = Result::Success}, milliseconds(900)},
      {"2024-05-03T08:00:00Z", Flow::Validate, "04dddddddddddd", "c5", "FESN5,SPID5",
       OperationEnd{.result = Result::Interrupted, .error = "station stopped"}, milliseconds(5)},
      // Two in the same millisecond: the newer id first.
      {"2024-05-03T08:00:00Z", Flow::Production, "04eeeeeeeeeeef", "c6", "FESN6-SPID6",
       OperationEnd{.result = Result::Failed, .failed_at = "GENERAL AUTHENTICATE", .error = "6A 80"},
       milliseconds(2500)},
      {"2024-05-03T09:00:00Z", Flow::Production, "04ffffffffffff", "c7", "FESN7-SPID7",
       OperationEnd{.result = Result::Success, .fesn = "FESN7", .audit_json = "{}"}, milliseconds(2999)},
  };
  std::vector<std::int64_t> ids;
  for (const Seed& seed : seeds) {
    // An absolute time, so the 5 ms the fifth seed took are undone and the sixth starts at the
    // same instant.
    clock.set(seed.at);
    OperationStart start = provision_start(seed.chip);
    start.flow = seed.flow;
    start.card_uid = fixtures::card_uid(seed.card);
    start.source = seed.source;
    const auto id = journal.begin(start);
    // ASSERT_ macros return void and cannot stand in a function that returns ids, hence EXPECT and
    // a plain return. The error is only read when the expectation fails.
    EXPECT_TRUE(id) << id.error();
    if (!id) return ids;
    ids.push_back(*id);
    clock.advance(seed.took);
    if (seed.end) {
      const auto done = journal.finish(*id, *seed.end);
      EXPECT_TRUE(done) << done.error();
    }
  }
  return ids;
}

void expect_streamed_as_listed(const Journal& reader) {
  for (const Query& query : listing_queries()) {
    const auto listed = reader.list(query);
    ASSERT_TRUE(listed) << listed.error();
    for (const char* format : {"table", "csv", "jsonl"}) {
      SCOPED_TRACE(fmt::format("{} as {}", describe(query), format));
      const auto whole = format_operations(*listed, format);
      ASSERT_TRUE(whole) << whole.error();
      std::ostringstream out;
      auto writer = OperationWriter::open(format, out);
      ASSERT_TRUE(writer) << writer.error();
      const auto streamed = write_listing(reader, query, *writer);
      ASSERT_TRUE(streamed) << streamed.error();
      EXPECT_EQ(out.str(), *whole);
      // The count is of operations, so a header line must not be added to it.
      EXPECT_EQ(writer->written(), listed->size());
    }
  }
}

void expect_visitor_stops_early(const Journal& reader) {
  const auto listed = reader.list({.limit = 0});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_GE(listed->size(), 3u);
  // Stops at the first row, in the middle and on the very last one, where nothing is left to cut
  // off.
  for (const std::size_t stop_after : {std::size_t{1}, std::size_t{3}, listed->size()}) {
    SCOPED_TRACE(stop_after);
    std::vector<Operation> seen;
    const auto visited = reader.for_each({.limit = 0}, [&](const Operation& op) {
      seen.push_back(op);
      // The row that gets false still counts: for 3, the visitor says true at sizes 1 and 2, false
      // at 3, and three rows are visited.
      return seen.size() < stop_after;
    });
    ASSERT_TRUE(visited) << visited.error();
    EXPECT_EQ(*visited, stop_after);
    EXPECT_EQ(ids_of(seen), ids_of(std::vector<Operation>(listed->begin(), listed->begin() + static_cast<std::ptrdiff_t>(stop_after))));
  }
  // Each of several passes sees every operation, even when an earlier one stopped.
  std::size_t first = 0, second = 0;
  // The first pass says false at its second row and must not be called again; the second always
  // says true. The total is the rows read, seven for the seeds, not the nine calls made.
  const std::vector<OperationVisitor> passes{[&](const Operation&) { return ++first < 2; },
                                             [&](const Operation&) { return ++second > 0; }};
  const auto visited = reader.for_each({.limit = 0}, passes);
  ASSERT_TRUE(visited) << visited.error();
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(second, listed->size());
  EXPECT_EQ(*visited, listed->size());

  // A time that cannot be read has to be an error, not an empty listing.
  const auto bad = reader.for_each({.since = "yesterday"}, [](const Operation&) { return true; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "production journal: cannot read the time 'yesterday' (YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS][Z|+HH:MM])");
}

}  // namespace vx::journal::testing
