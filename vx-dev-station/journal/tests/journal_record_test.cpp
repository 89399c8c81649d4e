// Recording and reading back, on both back ends: one operation in full, misuse of finish,
// the list filters and the backup copy.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/journal_fixture.hpp"
#include "vx/fixtures/uids.hpp"
#include "vx/journal/format.hpp"

namespace vx::journal {
namespace {

using namespace std::chrono_literals;
using testing::TestClock;

using testing::ids_of;

using JournalRecord = testing::JournalBackends;

// One operation goes through begin, a read while it runs, finish, and a read by a second Journal
// opened on the same store. The UIDs go in with capitals and the path with a trailing slash, so
// the later comparisons also pin the form in which the journal gives them back.
TEST_P(JournalRecord, BeginFinishGetAndListRoundTrip) {
  TestClock clock;
  const auto container = store->dir.path() / "containers" / "FESN1-SPID1";
  OperationStart start;
  start.flow = Flow::Production;
  start.reader = "ACS ACR1252 1S CL Reader PICC 0";
  start.chip_uid = fixtures::chip_uid("04A1B2C3D4E5F6");
  start.card_uid = fixtures::card_uid("AABBCCDD");
  start.source = "FESN1-SPID1";
  // The slash added here must be gone on reading: the check further down expects the bare
  // container path.
  start.source_path = container.string() + "/";
  start.spid = "SPID1";
  // Declared outside the block because the first Journal is destroyed at its end, while the id is
  // still needed to look the row up through the second one.
  std::int64_t id = 0;
  {
    // Times come from the test clock, so the stamps and the duration can be compared exactly.
    Journal journal = store->open({.station_id = "station-7", .clock = clock.source()});
    const auto begun = journal.begin(start);
    ASSERT_TRUE(begun) << begun.error();
    id = *begun;

    // get() answers on two levels: the outer value is missing when reading failed, the inner one
    // when no row has this id. Both must be tested before the double dereference below.
    const auto running = journal.get(id);
    ASSERT_TRUE(running && *running) << (running ? "no row" : running.error());
    EXPECT_EQ((*running)->result, Result::Started);
    EXPECT_EQ((*running)->started_at, "2024-05-01T08:00:00.000Z");
    EXPECT_EQ((*running)->ended_at, "");

    // The only move of the clock between begin and finish: 08:00:00.000 plus 1234 ms gives the
    // expected end of 08:00:01.234 and the duration of 1234.
    clock.advance(1234ms);
    OperationEnd end;
    end.result = Result::Failed;
    end.failed_at = "STORE DATA";
    end.error = "6A 80 (incorrect values in data field)";
    end.fesn = "FESN1";  // learned during the write; the empty spid keeps begin()'s
    end.audit_json = R"({"trace":["00a4040000"]})";
    end.keys = {"A73C line keys", "504A77", "unknown", "1B2C3D"};
    const auto finished = journal.finish(id, end);
    ASSERT_TRUE(finished) << finished.error();
  }

  // A new Journal on the store: what was recorded is on disk.
  const Journal journal = store->open();
  const auto got = journal.get(id);
  ASSERT_TRUE(got && *got) << (got ? "no row" : got.error());
  const Operation& op = **got;
  EXPECT_EQ(op.started_at, "2024-05-01T08:00:00.000Z");
  EXPECT_EQ(op.ended_at, "2024-05-01T08:00:01.234Z");
  EXPECT_EQ(op.duration_ms, 1234);
  EXPECT_EQ(op.station_id, "station-7");
  EXPECT_EQ(op.flow, Flow::Production);
  EXPECT_EQ(op.reader, start.reader);
  EXPECT_EQ(op.chip_uid, "04a1b2c3d4e5f6");
  EXPECT_EQ(op.card_uid, "aabbccdd");
  EXPECT_EQ(op.source, "FESN1-SPID1");
  EXPECT_EQ(op.source_path, container.string());
  EXPECT_EQ(op.spid, "SPID1");
  EXPECT_EQ(op.fesn, "FESN1");
  EXPECT_EQ(op.result, Result::Failed);
  EXPECT_EQ(op.failed_at, "STORE DATA");
  EXPECT_EQ(op.error, "6A 80 (incorrect values in data field)");
  EXPECT_EQ(op.audit_json, R"({"trace":["00a4040000"]})");
  // The start names no uuid, so only its length can be checked: 32 hex digits and 4 hyphens in the
  // usual text form.
  EXPECT_EQ(op.uuid.size(), 36u) << op.uuid;
  EXPECT_EQ(op.keys, (KeysUsed{"A73C line keys", "504A77", "unknown", "1B2C3D"}));

  // A default list leaves the audit text out, so the expected operation is a copy with that field
  // cleared. Comparing the JSON text covers all the fields it prints in one check.
  const auto listed = journal.list({});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  Operation without_audit = op;
  without_audit.audit_json.clear();
  EXPECT_EQ(format_operation_json(listed->front()), format_operation_json(without_audit));
  const auto with_audit = journal.list({.include_audit = true});
  ASSERT_TRUE(with_audit) << with_audit.error();
  EXPECT_EQ(format_operation_json(with_audit->front()), format_operation_json(op));

  // The store holds a single operation, so id + 1 names none. That is a successful read with an
  // empty answer, not an error.
  const auto missing = journal.get(id + 1);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());
}

// The steps share one operation and depend on their order: the two refusals come first and must
// leave it running, the success ends it, and the last step then meets an operation that has
// already ended.
TEST_P(JournalRecord, FinishEndsOnlyAStartedOperationOnce) {
  Journal journal = store->open();
  const auto id = journal.begin(testing::provision_start("04000000000001"));
  ASSERT_TRUE(id) << id.error();
  struct Step {
    std::int64_t id;
    Result result;
    std::string error;  // "" when the step succeeds
  };
  const Step steps[] = {
      {*id + 100, Result::Success, fmt::format("production journal: no operation {}", *id + 100)},
      {*id, Result::Started,
       fmt::format("production journal: operation {} cannot finish as started (success, "
                   "failed or interrupted)",
                   *id)},
      {*id, Result::Success, ""},
      {*id, Result::Failed, fmt::format("production journal: operation {} has already ended (success)", *id)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("finish({}, {})", step.id, result_name(step.result)));
    OperationEnd end;
    end.result = step.result;
    end.error = "overwritten?";
    const auto finished = journal.finish(step.id, end);
    // A finish that succeeds has no error text, so it is compared as "", which is how the table
    // marks success.
    EXPECT_EQ(finished ? "" : finished.error(), step.error);
  }
  // The refused Failed step came last; the result still being Success shows that it did not
  // overwrite the first ending.
  const auto op = journal.get(*id);
  ASSERT_TRUE(op && *op);
  EXPECT_EQ((*op)->result, Result::Success);
}

// Five operations over three days; two start in the same millisecond.
class JournalListTest : public testing::JournalBackends {
 protected:
  void SetUp() override {
    testing::JournalBackends::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the seeding
    // would carry on in a test that is meant to be skipped.
    if (IsSkipped()) return;
    journal.emplace(store->open({.clock = clock.source()}));
    struct Seed {
      const char* at;
      const char* chip;
      const char* card;
      std::optional<Result> result;  // nothing: still running
    };
    // The tests name these by index, 0 to 4. The UID 04aaaaaaaaaaaa is the chip of 0 and 2 but the
    // card of 3, so a UID filter has to look at both columns. Seeds 3 and 4 share a start time,
    // which leaves only their ids to order them.
    const Seed seeds[] = {
        {"2024-05-01T08:00:00Z", "04aaaaaaaaaaaa", "c1", Result::Success},
        {"2024-05-02T08:00:00Z", "04bbbbbbbbbbbb", "c2", Result::Failed},
        {"2024-05-02T09:00:00Z", "04aaaaaaaaaaaa", "c3", std::nullopt},
        {"2024-05-03T08:00:00Z", "04cccccccccccc", "04aaaaaaaaaaaa", Result::Success},
        {"2024-05-03T08:00:00Z", "04dddddddddddd", "c5", Result::Failed},
    };
    for (const Seed& seed : seeds) {
      // The clock is set before begin because the start time is taken from it. It then stands
      // still, so a finished seed ends in the millisecond it began.
      clock.set(seed.at);
      OperationStart start = testing::provision_start(seed.chip);
      start.card_uid = fixtures::card_uid(seed.card);
      const auto id = journal->begin(start);
      ASSERT_TRUE(id) << id.error();
      ids.push_back(*id);
      if (seed.result) {
        ASSERT_TRUE(journal->finish(*id, {.result = *seed.result}));
      }
    }
  }
  // The ids of seeds by their index.
  std::vector<std::int64_t> seeds(std::initializer_list<int> indexes) const {
    // Keeps the order of the indexes given, so expected lists can be written newest first without
    // knowing which ids the back end hands out.
    std::vector<std::int64_t> out;
    for (const int i : indexes) out.push_back(ids[static_cast<std::size_t>(i)]);
    return out;
  }

  TestClock clock;
  std::optional<Journal> journal;
  std::vector<std::int64_t> ids;
};

TEST_P(JournalListTest, FiltersAndNewestFirst) {
  struct Case {
    const char* name;
    Query query;
    std::vector<std::int64_t> expected;
  };
  // The time at an offset, 10:30+02:00, is 08:30Z: it drops seed 1 at 08:00Z and keeps seed 2 at
  // 09:00Z. The bound itself is included, as the very millisecond case shows with seed 2. With all
  // filters set, the date drops seed 0 and the result drops seed 2, which leaves seed 3, matched
  // by its card.
  const Case cases[] = {
      {"default query", {}, seeds({4, 3, 2, 1, 0})},
      {"limit", {.limit = 2}, seeds({4, 3})},
      {"limit 0 is all", {.limit = 0}, seeds({4, 3, 2, 1, 0})},
      {"since a date", {.since = "2024-05-02"}, seeds({4, 3, 2, 1})},
      {"since a time at an offset", {.since = "2024-05-02T10:30:00+02:00"}, seeds({4, 3, 2})},
      {"since the very millisecond", {.since = "2024-05-02T09:00:00.000Z"}, seeds({4, 3, 2})},
      {"chip or card UID in any case", {.uid = "04AAAAAAAAAAAA"}, seeds({3, 2, 0})},
      {"result", {.result = Result::Failed}, seeds({4, 1})},
      {"still running", {.result = Result::Started}, seeds({2})},
      {"all filters",
       {.since = "2024-05-02", .uid = "04aaaaaaaaaaaa", .result = Result::Success, .limit = 1},
       seeds({3})},
      {"nothing matches", {.uid = "04eeeeeeeeeeee"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto listed = journal->list(c.query);
    ASSERT_TRUE(listed) << listed.error();
    // Compares the order as well as the members, so a tie broken the wrong way between seeds 3 and
    // 4 fails here.
    EXPECT_EQ(ids_of(*listed), c.expected);
  }

  const auto bad = journal->list({.since = "yesterday"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "production journal: cannot read the time 'yesterday' (YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS][Z|+HH:MM])");
}

// The copy is an SQLite file whichever back end the journal has: it reads anywhere.
TEST_P(JournalRecord, BackupHoldsEveryOperation) {
  Journal journal = store->open();
  for (int i = 0; i < 3; ++i) {
    const auto id = journal.begin(testing::provision_start(fmt::format("04{:012x}", i)));
    ASSERT_TRUE(id) << id.error();
    // The third operation is left running, so the copy has to carry one without an ending too.
    if (i < 2) {
      ASSERT_TRUE(journal.finish(
          *id, {.result = Result::Success, .audit_json = R"({"n":1})", .keys = {"line", "504A77", "ABCDEF", "unknown"}}));
    }
  }
  ClaimRequest claim;
  // Lists come newest first and limit 0 means all, so back() is the oldest operation: the one
  // begun with i = 0, whose chip UID the claim repeats below.
  claim.operation_id = journal.list({.limit = 0}).value().back().id;
  claim.spid = std::string(40, 'a');
  claim.name = "1001-" + claim.spid;
  claim.real_path = "/pool/" + claim.name;
  claim.chip_uid = fixtures::chip_uid("04000000000000");
  ASSERT_TRUE(journal.claim_container(claim));
  const auto copy_path = store->dir.path() / "copy.sqlite";
  const auto copied = journal.backup(copy_path);
  ASSERT_TRUE(copied) << copied.error();
  // Written after the copy: not in it.
  ASSERT_TRUE(journal.begin(testing::provision_start("04ffffffffffff")));

  const Journal copy = testing::open_journal(copy_path);
  const auto originals = journal.list({.limit = 0, .include_audit = true});
  const auto copies = copy.list({.limit = 0, .include_audit = true});
  ASSERT_TRUE(originals && copies);
  ASSERT_EQ(copies->size(), 3u);
  // Newest first, the copy holds i = 2, 1, 0. Index 1 is therefore the newest one that was
  // finished with keys.
  EXPECT_EQ((*copies)[1].keys.kcv_mac, "ABCDEF") << "the copy keeps which keys were used";
  for (std::size_t i = 0; i < copies->size(); ++i) {
    // The journal now has four rows against three in the copy. The late one is newest and sits at
    // index 0 of the originals, so each copy matches the original one place further on.
    EXPECT_EQ(format_operation_json((*copies)[i]), format_operation_json((*originals)[i + 1]));
  }

  const auto claims = copy.claims_after(0);
  ASSERT_TRUE(claims) << claims.error();
  ASSERT_EQ(claims->size(), 1u);
  EXPECT_EQ(claims->front().spid, claim.spid);
  EXPECT_EQ(claims->front().chip_uid, "04000000000000");
  EXPECT_EQ(claims->front().operation_id, claim.operation_id) << "the copy keeps the journal's ids";

  // Only with this back end is the journal's location itself a file that the backup could be
  // pointed at.
  if (store->kind == testing::StoreKind::Sqlite) {
    const auto onto_itself = journal.backup(store->location);
    ASSERT_FALSE(onto_itself);
    EXPECT_EQ(onto_itself.error(),
              fmt::format("production journal backup to {} failed: that is the journal itself", store->location));
  }
}

// A TEST_P body runs only once its suite is instantiated, so a new parameterised suite in this
// file needs a line of its own here.
VX_ON_BOTH_BACKENDS(JournalRecord);
VX_ON_BOTH_BACKENDS(JournalListTest);

}  // namespace
}  // namespace vx::journal
