// The journal commands of vx-station-cli read alone: a mistyped path makes nothing, a
// journal another user keeps read-only reads, and nothing is marked. And `journal verify`:
// its report in text and JSON, its exit status, the options it refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "vx/cli/cli.hpp"
#include "vx/fixtures/uids.hpp"
#include "journal_fixture.hpp"
#include "vx/journal/format.hpp"
#include "vx/journal/time_text.hpp"
#include "vx/station/container_claim.hpp"

namespace vx::cli {
namespace {

namespace fs = std::filesystem;

// Runs the journal commands in-process through run_cli and compares exit status, stdout and stderr
// with journals the tests build themselves. run_reader makes one such run under a fixed clock,
// while names_in and bytes_of take a picture of a folder and a file, to show that a reader left
// both alone. Most tests write through the journal's API in an inner block, so that the writer is
// closed before the command opens the same file. Where the API cannot produce the state needed, a
// test changes the database or the file modes directly.
struct ReaderRun {
  int status = -1;
  std::string out, err;
};

// The clock stands at noon, so output that holds the current time, such as the end of the stats
// period, can be compared as text.
ReaderRun run_reader(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const std::atomic<bool> stop{false};
  station::FlowDeps deps;
  deps.clock = [] { return *journal::parse_utc("2024-05-01T12:00:00Z"); };
  ReaderRun result;
  result.status = run_cli(args, out, err, CliEnvironment{deps, stop});
  result.out = out.str();
  result.err = err.str();
  return result;
}

// Paths are relative and taken recursively, so a new subfolder shows up as well as a file SQLite
// might leave beside the database.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.insert(fs::relative(entry.path(), folder));
  return names;
}

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A station's own journal copied into the line's PostgreSQL database: every row once, and
// a second export copies nothing new; the line's journal then lists what the station did.
TEST(CliJournalReaders, ExportCopiesAStationsJournalIntoTheLinesOnce) {
  if (!journal::testing::postgres_for_tests()) GTEST_SKIP() << journal::testing::kNoPostgres;
  const journal::testing::JournalStore line(journal::testing::StoreKind::Postgres);
  const journal::testing::JournalFolder station;
  {
    // The block closes the station's journal before the export reads it.
    journal::Journal journal = station.open();
    for (const char* chip : {"04e1", "04e2", "04e3"}) {
      const auto id = journal.begin(journal::testing::provision_start(chip));
      ASSERT_TRUE(id) << id.error();
      ASSERT_TRUE(journal.finish(*id, {.result = journal::Result::Success}));
    }
  }
  // --to names the target, --journal the source; both runs use the same arguments, so only the
  // target's contents differ between them.
  const std::vector<std::string> export_args = {"journal", "export", "--to", line.location, "--journal",
                                                station.file.string()};
  const ReaderRun first = run_reader(export_args);
  ASSERT_EQ(first.status, kExitSuccess) << first.err;
  EXPECT_TRUE(first.out.starts_with("operations: 3 copied, 0 ended since, 0 already there;")) << first.out;
  const ReaderRun again = run_reader(export_args);
  ASSERT_EQ(again.status, kExitSuccess) << again.err;
  // All three rows are now recognised as present. "ended since" stays 0 because each operation was
  // finished before the first export.
  EXPECT_TRUE(again.out.starts_with("operations: 0 copied, 0 ended since, 3 already there;")) << again.out;

  const ReaderRun listed = run_reader({"journal", "--json", "--journal", line.location});
  ASSERT_EQ(listed.status, kExitSuccess) << listed.err;
  std::set<std::string> chips;
  std::istringstream lines(listed.out);
  // One JSON object per line; the set makes the order of the rows irrelevant.
  for (std::string row; std::getline(lines, row);) chips.insert(nlohmann::json::parse(row).at("chip_uid"));
  EXPECT_EQ(chips, (std::set<std::string>{"04e1", "04e2", "04e3"}));
}

TEST(CliJournalReaders, APathWithoutAJournalMakesNothing) {
  const journal::testing::JournalFolder folder;
  // The parent folder is missing too, so a command that opened the path for writing would have to
  // make both.
  const fs::path missing = folder.dir.path() / "vx-station" / "journal.sqlite";
  const std::vector<std::string> commands[] = {
      {"journal"},
      {"journal", "show", "1"},
      {"journal", "stats"},
      {"journal", "backup", (folder.dir.path() / "copy.sqlite").string()},
      {"journal", "verify"},
      {"--json", "journal", "verify"},
  };
  // A copy, since --journal is appended to each command's arguments.
  for (std::vector<std::string> args : commands) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    args.insert(args.end(), {"--journal", missing.string()});
    const ReaderRun r = run_reader(args);
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.out, "");
    // The message is the same plain text for every command, with --json as well.
    EXPECT_EQ(r.err, fmt::format("vx-station-cli: no production journal at {}\n", missing.string()));
    // The backup's target lies in this folder too, so this also shows that no empty copy was left.
    EXPECT_TRUE(names_in(folder.dir.path()).empty()) << "nothing is made";
  }
}

// The listing goes out as it is read, in the bytes of the listing built whole; a journal
// whose read fails part way ends with the failure status and its error, never as a listing
// that merely looks short (csv has written the newer rows by then; the table, which measures
// every row first, nothing).
TEST(CliJournalReaders, AListingThatFailsPartWaySaysSo) {
  const journal::testing::JournalFolder folder;
  std::vector<std::int64_t> ids;
  {
    // Declared before the writer, so it outlives the journal that reads time from it.
    journal::testing::TestClock clock;
    journal::Journal writer = folder.open({.clock = clock.source()});
    for (const char* uid : {"04c1", "04c2", "04c3"}) {
      const auto id = writer.begin(journal::testing::provision_start(uid, "/pool/FESN-" + std::string(uid)));
      ASSERT_TRUE(id) << id.error();
      // Each operation takes three seconds and the next begins where it ended, so the three have
      // distinct start times.
      clock.advance(std::chrono::seconds(3));
      ASSERT_TRUE(writer.finish(*id, {.result = journal::Result::Success}));
      ids.push_back(*id);
    }
  }
  // Limit 0 means no limit: the run has to reach the oldest row, which is the one broken below.
  const auto listing = [&](const char* format) {
    return run_reader({"journal", "--format", format, "--limit", "0", "--journal", folder.file.string()});
  };
  // The expected text comes from the journal library, which reads all rows first and formats them
  // in one go. The journal is opened anew on each call.
  const auto whole = [&](std::size_t limit, const char* format) {
    const journal::Journal reader = journal::testing::open_journal(folder.file);
    return journal::format_operations(reader.list({.limit = limit}).value(), format).value();
  };
  for (const char* format : {"table", "csv", "jsonl"}) {
    SCOPED_TRACE(format);
    const ReaderRun r = listing(format);
    EXPECT_EQ(r.status, kExitSuccess) << r.err;
    EXPECT_EQ(r.out, whole(0, format));
    EXPECT_EQ(r.err, "");
  }

  // Listings run newest first, so a limit of 3 - 1 = 2 gives the header with 04c3 and 04c2,
  // exactly what csv can write before it meets the oldest row.
  const std::string newer_csv = whole(ids.size() - 1, "csv");
  {
    // Written with plain SQL because the API takes the flow as an enum and has no way to store an
    // unknown one.
    SQLite::Database db(folder.file.string(), SQLite::OPEN_READWRITE);
    db.exec(fmt::format("UPDATE operations SET flow = 'bogus' WHERE id = {}", ids.front()));
  }
  const std::string error =
      fmt::format("production journal unavailable: operation {} holds an unknown flow 'bogus'", ids.front());
  const ReaderRun csv = listing("csv");
  EXPECT_EQ(csv.status, kExitFailure);
  // The two good rows are out before the bad one is read, hence "after 2 operations" in the error.
  // The table below has written nothing, so its error carries no count.
  EXPECT_EQ(csv.out, newer_csv);
  EXPECT_EQ(csv.err, fmt::format("vx-station-cli: the listing stopped after 2 operations: {}\n", error));
  const ReaderRun table = listing("table");
  EXPECT_EQ(table.status, kExitFailure);
  EXPECT_EQ(table.out, "");
  EXPECT_EQ(table.err, fmt::format("vx-station-cli: {}\n", error));
}

// Two fobs made and a third left started by a station that is gone; the file and its folder
// then belong to root and are read-only, and the reader runs as an ordinary user (run by one,
// the folder is read-only to it as well).
TEST(CliJournalReaders, ListAndFiguresOfAJournalOfAnotherUser) {
  constexpr uid_t kNobody = 65534;
  const journal::testing::JournalFolder folder;
  {
    journal::testing::TestClock clock;
    journal::Journal writer = folder.open({.clock = clock.source()});
    for (const char* uid : {"04c1", "04c2", "04c3"}) {
      const auto id = writer.begin(journal::testing::provision_start(uid));
      ASSERT_TRUE(id) << id.error();
      clock.advance(std::chrono::seconds(3));
      // 04c3 is never finished and so stays "started". The string_view makes this a comparison of
      // text, not of pointers.
      if (std::string_view(uid) != "04c3") {
        ASSERT_TRUE(writer.finish(*id, {.result = journal::Result::Success}));
      }
    }
  }
  for (const auto& entry : fs::directory_iterator(folder.dir.path())) {
    if (entry.is_regular_file()) {
      ASSERT_EQ(::chmod(entry.path().c_str(), 0444), 0);
    }
  }
  // Root is not held back by mode bits, so under root the child gives up its rights and 0755 is
  // enough to keep it from writing. An ordinary user owns the folder, so there the write bit
  // itself has to go.
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(folder.dir.path().c_str(), root ? 0755 : 0555), 0);
  const std::set<std::string> before = names_in(folder.dir.path());
  const std::string bytes = bytes_of(folder.file);

  // A separate process, because giving up root cannot be undone and the test still has to restore
  // the folder's mode.
  const auto child = journal::testing::run_in_child([&]() -> std::string {
    // The user goes last: after setuid the process may no longer change its groups.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      return "cannot become an ordinary user";
    }
    const ReaderRun list = run_reader({"journal", "--format", "csv", "--journal", folder.file.string()});
    const ReaderRun stats = run_reader({"journal", "stats", "--format", "csv", "--journal", folder.file.string()});
    // The status and any error text come before the output, so a clean run starts its first line
    // with "0 " and then the header.
    return fmt::format("{} {}{}\n{} {}{}", list.status, list.err, list.out, stats.status, stats.err, stats.out);
  });
  // Restored before the first check that can end the test, so that the temporary folder can still
  // be deleted.
  ASSERT_EQ(::chmod(folder.dir.path().c_str(), 0755), 0);
  std::istringstream lines(child.output);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // Header and three rows of the list, the empty line from the format's own newline, then header
  // and row of the figures: 4 + 1 + 2 = 7.
  ASSERT_EQ(got.size(), 7u) << child.output;
  EXPECT_EQ(got[0].substr(0, 5), "0 id,") << "the list, exit 0: " << child.output;
  EXPECT_NE(got[1].find(",04c3,c0ffee,,,,,started,"), std::string::npos) << "the gone station's operation reads as it is: " << got[1];
  EXPECT_NE(got[2].find(",04c2,c0ffee,,,,,success,"), std::string::npos) << got[2];
  EXPECT_EQ(got[5].substr(0, 8), "0 since,") << "the figures, exit 0: " << child.output;
  // The operation still in "started" is not counted, so 04c3 appears in the list but not here.
  EXPECT_EQ(got[6].substr(0, 32), ",2024-05-01T12:00:00.000Z,2,2,0,") << "two fobs tried, both passed: " << got[6];
  EXPECT_EQ(names_in(folder.dir.path()), before) << "the readers make nothing";
  EXPECT_EQ(bytes_of(folder.file), bytes) << "and change nothing";
}

// A line with one pool: fobs 04d1 and 04d2 with their claims in both places.
class CliJournalVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    journal::Journal writer = folder.open({.station_id = "line-1"});
    for (const auto& [chip, spid] : {std::pair<const char*, std::string>{"04d1", std::string(40, 'a')},
                                     {"04d2", std::string(40, 'b')}}) {
      const fs::path container = pool / fmt::format("{}-{}", chip, spid);
      claim(writer, chip, container, spid, /*with_file=*/true);
    }
  }

  // Records one finished operation that claims its container in the journal and, if asked, in the
  // claims folder too. An empty holder in either answer means no other fob had the container. A
  // failed ASSERT leaves only this function, not the test that called it.
  void claim(journal::Journal& writer, const char* chip, const fs::path& container, const std::string& spid,
             bool with_file) {
    const auto id = writer.begin(journal::testing::provision_start(chip, container.string()));
    ASSERT_TRUE(id) << id.error();
    const auto claimed = writer.claim_container({.operation_id = *id, .spid = spid, .name = container.filename().string(),
                                                 .real_path = container.string(), .chip_uid = fixtures::chip_uid(chip)});
    ASSERT_TRUE(claimed && !*claimed);
    ASSERT_TRUE(writer.finish(*id, {.result = journal::Result::Success}));
    // Stopping here leaves a claim known to the journal alone, the state that verify reports as
    // claim-file-missing.
    if (!with_file) return;
    fs::create_directories(pool);
    const auto taken = station::take_claim_file(
        station::claims_folder_of(container),
        {.spid = spid, .container = container.filename().string(), .chip_uid = chip, .station_id = "line-1",
         .journal = folder.file.string(), .operation_id = *id, .claimed_at = "2024-05-01T08:00:00.000Z"});
    ASSERT_TRUE(taken && !taken->holder);
  }

  ReaderRun verify(std::vector<std::string> args) {
    args.insert(args.end(), {"--journal", folder.file.string()});
    return run_reader(args);
  }

  journal::testing::JournalFolder folder;
  // Built from folder, so it must stay declared after it: members are initialised in that order.
  fs::path pool = folder.dir.path() / "pool";
};

// The counts come from SetUp: two operations, each with one claim in the journal and one claim
// file, all in the one pool.
TEST_F(CliJournalVerify, ACleanJournalInTextAndJson) {
  const ReaderRun text = verify({"journal", "verify"});
  EXPECT_EQ(text.status, kExitSuccess) << text.err;
  EXPECT_EQ(text.out, fmt::format("journal verify: no problems in {} (2 operations, 2 claims, 2 claim files in 1 "
                                  "claims folder)\n",
                                  folder.file.string()));
  EXPECT_EQ(text.err, "");

  const ReaderRun json = verify({"journal", "verify", "--json"});
  EXPECT_EQ(json.status, kExitSuccess) << json.err;
  // Compared as text, so the order of the fields counts too. Doubled braces are fmt's way to write
  // a single one.
  EXPECT_EQ(json.out, fmt::format(R"({{"journal":"{}","clean":true,"operations":2,"claims":2,"claims_without_folder":0,)"
                                  R"("claims_folders":1,"claim_files":2,"problems":[]}})"
                                  "\n",
                                  folder.file.string()));
}

TEST_F(CliJournalVerify, ProblemsOneLineEachAndExitOne) {
  const std::string spid(40, 'c');
  {
    // SetUp used operations 1 and 2, so the two made here are 3 and 4, the numbers in the expected
    // messages.
    journal::Journal writer = folder.open({.station_id = "line-1"});
    claim(writer, "04d3", pool / ("04d3-" + spid), spid, /*with_file=*/false);
    // The same container's data went to a second fob although the journal refused its claim.
    const auto id = writer.begin(journal::testing::provision_start("04d4", (pool / ("04d3-" + spid)).string()));
    // No claim is made for 04d4; the written mark alone is enough for verify to count the
    // container as having gone to it.
    ASSERT_TRUE(id && writer.mark_container_written(*id) && writer.finish(*id, {.result = journal::Result::Success}));
  }
  const std::string two_fobs = fmt::format("container 04d3-{0} (SPID {0}) went to 2 fobs: 04d3 (claim; operation 3), "
                                           "04d4 (operation 4)",
                                           spid);
  const std::string no_file = fmt::format("container 04d3-{0} (SPID {0}): the journal's claim for fob 04d3 (operation 3) "
                                          "has no claim file at {1}/.claims/{0}",
                                          spid, pool.string());
  const ReaderRun text = verify({"journal", "verify"});
  EXPECT_EQ(text.status, kExitFailure);
  // Operations are 2 + 2 and claims 2 + 1, while the claim files stay at SetUp's two.
  EXPECT_EQ(text.out, fmt::format("two-fobs: {}\nclaim-file-missing: {}\njournal verify: 2 problems in {} (4 operations, "
                                  "3 claims, 2 claim files in 1 claims folder)\n",
                                  two_fobs, no_file, folder.file.string()));
  EXPECT_EQ(text.err, "");

  // --json stands before the command here and after it in the clean case; both places have to
  // work.
  const ReaderRun json = verify({"--json", "journal", "verify"});
  EXPECT_EQ(json.status, kExitFailure);
  // Parsing without exceptions gives a discarded value for bad text, so the check below fails with
  // the output shown.
  const auto parsed = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << json.out;
  EXPECT_EQ(parsed["clean"], false);
  EXPECT_EQ(parsed["operations"], 4);
  // dump() quotes and escapes each message so that it can stand inside the JSON text.
  EXPECT_EQ(parsed["problems"], nlohmann::json::parse(fmt::format(R"([{{"check":"two-fobs","text":{}}},)"
                                                                  R"({{"check":"claim-file-missing","text":{}}}])",
                                                                  nlohmann::json(two_fobs).dump(),
                                                                  nlohmann::json(no_file).dump())));
}

TEST_F(CliJournalVerify, WrongUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"journal", "verify", "extra"}, "unexpected argument 'extra'"},
      {{"journal", "verify", "--since", "8h"}, "--since does not apply to journal verify"},
      {{"journal", "verify", "--format", "csv"}, "--format does not apply to journal verify"},
      {{"journal", "verify", "--limit", "5"}, "--limit does not apply to journal verify"},
      {{"journal", "verify", "--by", "hour"}, "--by applies to journal stats only"},
      {{"journal", "check"}, "unknown journal action 'check' (list, show ID, backup PATH, stats, verify, export)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ReaderRun r = verify(c.args);
    EXPECT_EQ(r.status, kExitUsage);
    EXPECT_EQ(r.out, "");
    // Only the first line is compared, so whatever usage text follows it may change freely.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), fmt::format("vx-station-cli: {}", c.message));
  }
}

}  // namespace
}  // namespace vx::cli
