// What only the line's PostgreSQL journal does: two stations claiming one container in the
// same instant, a server that goes away and comes back, an unreachable server, addresses
// that carry a password, its schema versions, the export of a station's journal into it,
// and its listing read from a cursor.
#include <barrier>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "listing_cases.hpp"
#include "support/journal_fixture.hpp"
#include "vx/fixtures/uids.hpp"
#include "vx/journal/read_only.hpp"

namespace vx::journal {
namespace {

using testing::JournalStore;
using testing::StoreKind;

class JournalPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::postgres_for_tests()) GTEST_SKIP() << testing::kNoPostgres;
    store.emplace(StoreKind::Postgres);
  }
  // SQL on the journal's database, as another program (or an older station) would run it.
  void run_sql(const std::string& sql) const {
    pqxx::connection connection(store->location);
    pqxx::nontransaction(connection).exec0(sql);
  }
  std::optional<JournalStore> store;
};

ClaimRequest line_claim(std::int64_t operation, std::string spid, std::string chip) {
  ClaimRequest request;
  request.operation_id = operation;
  request.spid = std::move(spid);
  request.name = "1001-" + request.spid;
  request.real_path = "/pool/" + request.name;
  request.chip_uid = fixtures::chip_uid(chip);
  return request;
}

// Two stations, each its own connection, claim the same containers released to both at one
// instant: the database's UNIQUE key lets exactly one win each, and the other is told whose
// it is, as the flows turn into "already written to fob ...".
TEST_F(JournalPostgres, TwoConnectionsClaimingOneContainerAtOnceOneWins) {
  Journal first = store->open({.station_id = "line-1"});
  Journal second = store->open({.station_id = "line-2"});
  constexpr int kContainers = 20;
  std::barrier both(2);
  std::vector<std::optional<ContainerClaim>> held[2];
  std::string errors[2];
  const auto station = [&](int index, Journal& journal, const char* chip) {
    for (int c = 0; c < kContainers; ++c) {
      both.arrive_and_wait();
      const auto claimed = journal.claim_container(line_claim(0, fmt::format("{:040x}", c + 1), chip));
      if (!claimed) {
        errors[index] += claimed.error() + "\n";
        held[index].emplace_back();
        continue;
      }
      held[index].push_back(*claimed);
    }
  };
  std::thread one(station, 0, std::ref(first), "04aa");
  std::thread two(station, 1, std::ref(second), "04bb");
  one.join();
  two.join();
  ASSERT_EQ(errors[0] + errors[1], "");
  for (int c = 0; c < kContainers; ++c) {
    SCOPED_TRACE(fmt::format("container {}", c + 1));
    const auto& a = held[0][static_cast<std::size_t>(c)];
    const auto& b = held[1][static_cast<std::size_t>(c)];
    ASSERT_NE(a.has_value(), b.has_value()) << "exactly one station wins";
    EXPECT_EQ(a ? a->chip_uid : b->chip_uid, a ? "04bb" : "04aa") << "the loser learns the winner's fob";
    EXPECT_EQ(a ? a->station_id : b->station_id, a ? "line-2" : "line-1");
  }
  const auto claims = first.claims_after(0);
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->size(), std::size_t{kContainers});
}

// The stations of a new line start at one instant on an empty database: one makes the
// journal's tables, the others wait for it and open what it made (none takes the tables it
// saw half made for another program's).
TEST_F(JournalPostgres, StationsOpeningAnEmptyDatabaseAtOnceAllOpenIt) {
  constexpr int kStations = 4;
  std::barrier together(kStations);
  std::string errors[kStations];
  std::vector<std::thread> stations;
  for (int n = 0; n < kStations; ++n) {
    stations.emplace_back([&, n] {
      together.arrive_and_wait();
      auto journal = Journal::open(store->location, {.station_id = fmt::format("line-{}", n)});
      if (!journal) {
        errors[n] = journal.error();
        return;
      }
      const auto id = journal->begin(testing::provision_start(fmt::format("04a{}", n)));
      if (!id) errors[n] = id.error();
    });
  }
  for (std::thread& station : stations) station.join();
  for (int n = 0; n < kStations; ++n) EXPECT_EQ(errors[n], "") << "station " << n;
  Journal reader = store->open({});
  const auto rows = reader.list({.limit = 0});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), std::size_t{kStations});
}

// The server stops between two operations: the next one fails and says why, without a
// fob being touched by the flows; once the server is back the same Journal goes on.
TEST(JournalPostgresServer, StoppedAndStartedBetweenTwoOperations) {
  const char* uri = std::getenv("VX_TEST_POSTGRES_RESTARTABLE");
  const char* control = std::getenv("VX_TEST_POSTGRES_CTL");
  if (uri == nullptr || control == nullptr) {
    GTEST_SKIP() << "no restartable PostgreSQL server for the tests (scripts/test.sh starts one and exports "
                    "VX_TEST_POSTGRES_RESTARTABLE and VX_TEST_POSTGRES_CTL)";
  }
  const fixtures::TempDir dir("vx-journal");
  const std::string database = fmt::format("vx_restart_{}", ::getpid());
  {
    pqxx::connection admin(uri);
    pqxx::nontransaction(admin).exec0("DROP DATABASE IF EXISTS " + admin.quote_name(database));
    pqxx::nontransaction(admin).exec0("CREATE DATABASE " + admin.quote_name(database));
  }
  const std::string location = testing::postgres_uri_for(uri, database);
  Journal journal = testing::open_journal(location, {.spool_folder = dir.path() / "spool"});
  const auto first = journal.begin(testing::provision_start("04000000000001"));
  ASSERT_TRUE(first) << first.error();

  ASSERT_EQ(std::system(fmt::format("{} stop", control).c_str()), 0);
  const auto while_down = journal.begin(testing::provision_start("04000000000002"));
  const auto still_down = journal.finish(*first, {.result = Result::Success});
  ASSERT_EQ(std::system(fmt::format("{} start", control).c_str()), 0);

  ASSERT_FALSE(while_down);
  EXPECT_TRUE(while_down.error().starts_with("production journal unavailable: ")) << while_down.error();
  EXPECT_NE(while_down.error(), "production journal unavailable: ") << "the reason is libpq's";
  ASSERT_FALSE(still_down);
  EXPECT_TRUE(still_down.error().starts_with("production journal unavailable: connection to server"))
      << "libpq's reason for the server that is away, not the dropped connection's: " << still_down.error();

  const auto after = journal.begin(testing::provision_start("04000000000003"));
  ASSERT_TRUE(after) << after.error();
  ASSERT_TRUE(journal.finish(*first, {.result = Result::Success}));
  const auto rows = testing::all_rows(journal);
  ASSERT_EQ(rows.size(), 2u) << "the operation begun while the server was down is not there";
  EXPECT_EQ(rows.front().chip_uid, "04000000000003");
  EXPECT_EQ(rows.back().result, Result::Success);

  pqxx::connection admin(uri);
  pqxx::nontransaction(admin).exec0("DROP DATABASE " + admin.quote_name(database) + " WITH (FORCE)");
}

TEST(JournalPostgresAddress, RefusesWhatNoStationShouldUse) {
  const fixtures::TempDir dir("vx-journal");
  const std::string socket = (dir.path() / "no-server").string();
  struct Case {
    const char* name;
    std::string location;
    std::string error_start;  // the error begins with it
    std::string must_not_show;
  };
  const Case cases[] = {
      {"a password in the user part", "postgresql://line:s3cret@localhost/journal",
       "production journal unavailable: the PostgreSQL address carries a password; give it through PGPASSFILE",
       "s3cret"},
      {"a password as a parameter", "postgres:///journal?host=/run/x&password=s3cret",
       "production journal unavailable: the PostgreSQL address carries a password", "s3cret"},
      {"an address libpq cannot read", "postgresql://host/db?nonsense=1",
       "production journal unavailable: cannot read the PostgreSQL address: ", ""},
      {"no server at the socket", fmt::format("postgresql:///journal?host={}", socket),
       "production journal unavailable: connection to server on socket", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool read_only : {false, true}) {
      const auto opened = read_only ? Journal::open_read_only(c.location, {.spool_folder = dir.path()})
                                    : Journal::open(c.location, {.spool_folder = dir.path()});
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().starts_with(c.error_start)) << opened.error();
      if (!c.must_not_show.empty()) {
        EXPECT_EQ(opened.error().find(c.must_not_show), std::string::npos);
      }
    }
  }
}

TEST_F(JournalPostgres, SchemaVersionsOpenMigrateOrRefuse) {
  // A database without a journal: the readers find none and make nothing.
  const auto none = Journal::open_read_only(store->location);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), fmt::format("no production journal at {}", store->location));
  // A journal of version 2 (before operations had UUIDs): a station brings it up to date.
  {
    Journal journal = store->open();
    ASSERT_TRUE(journal.begin(testing::provision_start("04aa")));
  }
  run_sql("ALTER TABLE operations DROP COLUMN uuid, DROP COLUMN key_profile, DROP COLUMN kcv_enc, "
          "DROP COLUMN kcv_mac, DROP COLUMN kcv_dek; DROP FUNCTION vx_journal_changed CASCADE; "
          "UPDATE journal_schema SET version = 2");
  const auto older = Journal::open_read_only(store->location);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(),
            "production journal unavailable: journal schema version 2 is older than this station (4); the next "
            "station that opens it to write brings it up to date");
  {
    Journal journal = store->open();
    const auto rows = testing::all_rows(journal);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().uuid.size(), 36u) << "the older row got its UUID";
    EXPECT_TRUE(rows.front().keys.empty()) << "and names no keys";
  }
  run_sql("UPDATE journal_schema SET version = 5");
  for (const bool read_only : {false, true}) {
    const auto newer = read_only ? Journal::open_read_only(store->location) : Journal::open(store->location);
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error(), "production journal unavailable: journal schema version 5 is newer than this station (4)");
  }
}

TEST_F(JournalPostgres, TheReadersAndTheChangeWatchReadTheDatabase) {
  Journal journal = store->open();
  auto watch = ChangeWatch::open(store->location);
  ASSERT_TRUE(watch) << watch.error();
  const auto before = watch->data_version();
  ASSERT_TRUE(before) << before.error();
  const auto id = journal.begin(testing::provision_start("04aa"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(journal.finish(*id, {.result = Result::Success, .audit_json = "{}"}));
  std::optional<std::int64_t> after;
  for (int look = 0; look < 200 && (!after || *after == *before); ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto version = watch->data_version();
    ASSERT_TRUE(version) << version.error();
    after = *version;
  }
  EXPECT_NE(after, before) << "a commit moves the version";
  const auto latest = read_latest_operations(store->location, 10);
  ASSERT_TRUE(latest) << latest.error();
  ASSERT_EQ(latest->size(), 1u);
  const auto one = read_operation(store->location, *id);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->audit_json, "{}");
}

// A station's SQLite journal copied into the line's database twice: the second copy adds
// nothing, an operation that ended since takes its end, and claims of other fobs are named.
TEST_F(JournalPostgres, ExportCopiesAStationsJournalOnce) {
  const JournalStore station(StoreKind::Sqlite);
  Journal local = station.open({.station_id = "line-7"});
  const auto done = local.begin(testing::provision_start("04aa"));
  ASSERT_TRUE(done);
  ASSERT_TRUE(local.claim_container(line_claim(*done, std::string(40, 'a'), "04aa")));
  ASSERT_TRUE(local.finish(
      *done, {.result = Result::Success, .audit_json = R"({"n":1})", .keys = {"line", "504A77", "unknown", "ABCDEF"}}));
  const auto running = local.begin(testing::provision_start("04bb"));
  ASSERT_TRUE(running);
  ASSERT_TRUE(local.claim_container(line_claim(*running, std::string(40, 'c'), "04bb")));
  ASSERT_TRUE(local.record_usage_report({.operation_id = *done, .container = "uuid-1", .report_json = "{}"}));

  Journal line = store->open();
  // The line already gave container c to another fob.
  const auto other = line.begin(testing::provision_start("04cc"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(line.claim_container(line_claim(*other, std::string(40, 'c'), "04cc")));

  const auto first = local.export_to(line);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->operations_copied, 2u);
  EXPECT_EQ(first->claims_copied, 1u);
  EXPECT_EQ(first->usage_reports_copied, 1u);
  ASSERT_EQ(first->conflicts.size(), 1u);
  EXPECT_NE(first->conflicts.front().find("04cc"), std::string::npos) << first->conflicts.front();

  ASSERT_TRUE(local.finish(*running, {.result = Result::Failed, .error = "lifted", .keys = {"line", "1", "2", "3"}}));
  const auto second = local.export_to(line);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->operations_copied, 0u);
  EXPECT_EQ(second->operations_ended, 1u);
  EXPECT_EQ(second->operations_present, 1u);
  EXPECT_EQ(second->claims_copied, 0u);
  EXPECT_EQ(second->claims_present, 1u);
  EXPECT_EQ(second->usage_reports_copied, 0u);

  const auto rows = line.list({.limit = 0, .include_audit = true});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  const auto local_rows = local.list({.limit = 0, .include_audit = true});
  for (const Operation& copied : *rows) {
    if (copied.chip_uid == "04cc") continue;
    const auto original = std::find_if(local_rows->begin(), local_rows->end(),
                                       [&](const Operation& op) { return op.uuid == copied.uuid; });
    ASSERT_NE(original, local_rows->end()) << copied.uuid;
    EXPECT_EQ(copied.result, original->result);
    EXPECT_EQ(copied.audit_json, original->audit_json);
    EXPECT_EQ(copied.keys, original->keys) << "copied, and taken with a later end";
    EXPECT_FALSE(copied.keys.empty());
    EXPECT_EQ(copied.station_id, "line-7");
  }
}


// The listing read from a cursor a chunk at a time: the bytes of the listing built whole for
// every filter and format, a visitor that stops, rows enough for several chunks, and a row
// this station cannot read in a later chunk, after the earlier ones were handed on.
TEST_F(JournalPostgres, TheListingIsReadFromACursorInChunks) {
  testing::TestClock clock;
  Journal writer = store->open({.clock = clock.source()});
  const auto ids = testing::seed_listing(writer, clock);
  ASSERT_EQ(ids.size(), 7u);
  auto reader = Journal::open_read_only(store->location, store->with_spool({}));
  ASSERT_TRUE(reader) << reader.error();
  testing::expect_streamed_as_listed(*reader);
  testing::expect_visitor_stops_early(*reader);

  // Older than the seeds, as another station of the line wrote them.
  constexpr std::size_t kOlder = 2500;
  run_sql(fmt::format(
      "INSERT INTO operations (started_at, station_id, flow, reader, chip_uid, card_uid, source, source_path, spid, "
      "fesn, result) SELECT to_char(timestamp '2024-04-01' + n * interval '1 second', "
      "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), 'line-2', 'production', 'Virtual PICC 1', lpad(to_hex(n), 14, '0'), "
      "'c0ffee', 'FESN' || n || '-SPID' || n, '', '', '', 'success' FROM generate_series(1, {}) AS n",
      kOlder));
  testing::expect_streamed_as_listed(*reader);
  std::vector<std::int64_t> handed;
  const auto all = reader->for_each({.limit = 0}, [&](const Operation& op) {
    handed.push_back(op.id);
    return true;
  });
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, kOlder + ids.size());
  EXPECT_EQ(handed, testing::ids_of(reader->list({.limit = 0}).value()));

  run_sql("UPDATE operations SET flow = 'bogus' WHERE id = (SELECT id FROM operations ORDER BY started_at, id LIMIT 1)");
  std::size_t before_failure = 0;
  const auto failed = reader->for_each({.limit = 0}, [&](const Operation&) { return ++before_failure > 0; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            fmt::format("production journal unavailable: operation {} holds an unknown flow 'bogus'", handed.back()));
  EXPECT_EQ(before_failure, kOlder + ids.size() - 1);
}

}  // namespace
}  // namespace vx::journal
