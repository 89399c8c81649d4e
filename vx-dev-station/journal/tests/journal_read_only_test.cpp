// The read-only reads beside a station's own Journal: the newest operations and one
// operation with its audit record, what they make of files that hold no journal, and that
// they leave the file as it was. And a Journal opened read-only, as the readers of the
// command line open it: its writes refused, nothing made, a journal of another user read.
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/journal_fixture.hpp"
#include "vx/fixtures/uids.hpp"
#include "vx/journal/read_only.hpp"
#include "vx/journal/stats.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal {
namespace {

using namespace std::chrono_literals;
using testing::JournalFolder;

std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Three operations a second apart, the middle one with its audit record, the last one
// still running in the Journal that stays open.
class JournalReadOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* uid : {"04a1", "04a2", "04a3"}) {
      const auto id = journal.begin(testing::provision_start(uid, std::string("/srv/box-") + uid));
      ASSERT_TRUE(id) << id.error();
      ids.push_back(*id);
      clock.advance(1s);
      if (std::string_view(uid) == "04a3") break;
      OperationEnd end{.result = std::string_view(uid) == "04a2" ? Result::Failed : Result::Success,
                       .failed_at = std::string_view(uid) == "04a2" ? "scp03" : "",
                       .audit_json = std::string_view(uid) == "04a2" ? R"({"apdus":[]})" : ""};
      ASSERT_TRUE(journal.finish(*id, end));
    }
  }

  JournalFolder folder;
  testing::TestClock clock;
  Journal journal = folder.open({.clock = clock.source()});
  std::vector<std::int64_t> ids;
};

TEST_F(JournalReadOnly, NewestOperationsFirstWithoutTheirAuditRecords) {
  const auto all = read_latest_operations(folder.file, 10);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].chip_uid, "04a3");
  EXPECT_EQ((*all)[0].result, Result::Started) << "a running operation is listed as it is";
  EXPECT_EQ((*all)[1].failed_at, "scp03");
  EXPECT_EQ((*all)[1].source, "box-04a2");
  EXPECT_EQ((*all)[1].audit_json, "");
  EXPECT_EQ((*all)[2].chip_uid, "04a1");

  const auto two = read_latest_operations(folder.file, 2);
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].chip_uid, "04a2");
}

TEST_F(JournalReadOnly, OneOperationWithItsAuditRecord) {
  const auto failed = read_operation(folder.file, ids[1]);
  ASSERT_TRUE(failed) << failed.error();
  ASSERT_TRUE(*failed);
  EXPECT_EQ((*failed)->chip_uid, "04a2");
  EXPECT_EQ((*failed)->audit_json, R"({"apdus":[]})");
  const auto none = read_operation(folder.file, ids.back() + 100);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

TEST_F(JournalReadOnly, LeavesTheFileAsItWas) {
  const std::string before = file_bytes(folder.file);
  ASSERT_TRUE(read_latest_operations(folder.file, 10));
  ASSERT_TRUE(read_operation(folder.file, ids[0]));
  EXPECT_EQ(file_bytes(folder.file), before);
  // The station's Journal writes on as before.
  EXPECT_TRUE(journal.finish(ids[2], {.result = Result::Success}));
}

TEST(JournalReadOnlyFiles, RefusesFilesThatHoldNoJournal) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    const char* error;
  };
  const auto database = [](const char* sql) {
    return [sql](const std::filesystem::path& file) {
      SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.exec(sql);
    };
  };
  const Case cases[] = {
      {"no file", [](const auto&) {}, "production journal unavailable: unable to open database file"},
      {"another program's database", database("CREATE TABLE notes (text TEXT)"),
       "production journal unavailable: the file holds another program's database"},
      {"an empty database", database("PRAGMA user_version = 0"),
       "production journal unavailable: the file holds no production journal"},
      {"newer station's journal", database("PRAGMA user_version = 5"),
       "production journal unavailable: journal schema version 5 is newer than this station (4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JournalFolder folder;
    c.prepare(folder.file);
    const bool existed = std::filesystem::exists(folder.file);
    const auto latest = read_latest_operations(folder.file, 10);
    EXPECT_EQ(latest ? "" : latest.error(), c.error);
    const auto one = read_operation(folder.file, 1);
    EXPECT_EQ(one ? "" : one.error(), c.error);
    EXPECT_EQ(std::filesystem::exists(folder.file), existed) << "the file is neither made nor removed";
  }
}

// What a folder holds, by name, folders below it included.
std::set<std::string> entries_of(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    names.insert(std::filesystem::relative(entry.path(), folder).string());
  }
  return names;
}

// Two fobs made and a third left started by a station that is gone.
void two_fobs_and_one_left_started(const JournalFolder& folder) {
  Journal journal = folder.open();
  for (const char* uid : {"04b1", "04b2"}) {
    const auto id = journal.begin(testing::provision_start(uid, std::string("/srv/box-") + uid));
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(journal.finish(*id, {.result = Result::Success}));
  }
  ASSERT_TRUE(journal.begin(testing::provision_start("04b3", "/srv/box-04b3")));
}

TEST(JournalOpenedReadOnly, RefusesEveryWriteAndChangesNothing) {
  const JournalFolder folder;
  two_fobs_and_one_left_started(folder);
  auto opened = Journal::open_read_only(folder.file);
  ASSERT_TRUE(opened) << opened.error();
  Journal& journal = *opened;
  EXPECT_TRUE(journal.read_only());
  const std::set<std::string> before = entries_of(folder.dir.path());
  const std::string bytes = file_bytes(folder.file);

  const auto error_of = [](const auto& result) { return result ? std::string("done") : result.error(); };
  const std::pair<const char*, std::function<std::string()>> writes[] = {
      {"begin", [&] { return error_of(journal.begin(testing::provision_start("04b4"))); }},
      {"finish", [&] { return error_of(journal.finish(3, {.result = Result::Success})); }},
      {"spool_finish", [&] { return error_of(journal.spool_finish(3, {.result = Result::Success})); }},
      {"flush_spool", [&] { return error_of(journal.flush_spool()); }},
      {"claim_container",
       [&] {
         return error_of(journal.claim_container(
             {.operation_id = 3, .spid = std::string(40, 'a'), .name = "box", .real_path = "/srv/box", .chip_uid = fixtures::chip_uid("04b3")}));
       }},
      {"note_source", [&] { return error_of(journal.note_source(3, "box")); }},
      {"mark_container_written", [&] { return error_of(journal.mark_container_written(3)); }},
      {"record_usage_report",
       [&] { return error_of(journal.record_usage_report({.operation_id = 3, .container = "c", .report_json = "{}"})); }},
      {"update_usage_report", [&] { return error_of(journal.update_usage_report(3, UsageState::Sent, "")); }},
      {"mark_interrupted", [&] { return error_of(journal.mark_interrupted()); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(write(), "production journal: opened read-only");
  }
  EXPECT_EQ(file_bytes(folder.file), bytes);
  EXPECT_EQ(entries_of(folder.dir.path()), before) << "no spool, lock or side file is made";
  EXPECT_EQ(journal.spooled(), 0u);
  // What it reads it reads as it is: the operation of the station that is gone is still started.
  const auto rows = journal.list({.limit = 0});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].result, Result::Started);
  // Its backup is whole, and keeps a rollback journal: it reads without side files.
  const auto copy = folder.dir.path() / "copy.sqlite";
  ASSERT_TRUE(journal.backup(copy));
  {
    SQLite::Database copied(copy.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(copied.execAndGet("PRAGMA journal_mode").getString(), "delete");
    EXPECT_EQ(copied.execAndGet("SELECT count(*) FROM operations").getInt(), 3);
  }
  // And a station that opens it to write takes that one for interrupted, as before.
  Journal writer = folder.open();
  const auto marked = writer.mark_interrupted();
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(testing::ids_of(*marked), std::vector<std::int64_t>{3});
}

TEST(JournalOpenedReadOnly, APathWithoutAJournalMakesNothing) {
  const JournalFolder folder;
  const std::filesystem::path cases[] = {
      folder.file,                                          // a folder without the file
      folder.dir.path() / "vx-station" / "journal.sqlite",  // not even its folder
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path.string());
    const auto opened = Journal::open_read_only(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), fmt::format("no production journal at {}", path.string()));
    EXPECT_TRUE(entries_of(folder.dir.path()).empty());
  }
}

// The journal of another user, read-only to the reader: the file and its folder belong to
// root, and the reader runs as an ordinary user (or, run by one, the folder is read-only to
// it too). The reader lists the operations and counts the line's figures, and makes nothing.
TEST(JournalOpenedReadOnly, ReadsAJournalOfAnotherUser) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    // Makes the journal in the folder; what the reader opens. A station that stays open
    // meanwhile goes into `live`.
    std::function<std::filesystem::path(const JournalFolder&, std::optional<Journal>& live)> prepare;
    std::string expected;  // what the reader found: "{rows} operations, {started} started, {tried} fobs tried", or its error
  };
  const auto closed = [](const JournalFolder& folder, std::optional<Journal>&) {
    two_fobs_and_one_left_started(folder);
    return folder.file;
  };
  const auto running = [](const JournalFolder& folder, std::optional<Journal>& live) {
    two_fobs_and_one_left_started(folder);
    live.emplace(folder.open());
    EXPECT_TRUE(live->begin(testing::provision_start("04b4")));
    return folder.file;
  };
  const auto backed_up = [](const JournalFolder& folder, std::optional<Journal>&) {
    two_fobs_and_one_left_started(folder);
    const auto copy = folder.dir.path() / "copy.sqlite";
    EXPECT_TRUE(testing::open_journal(folder.file).backup(copy));
    for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(folder.file.string() + side);
    std::filesystem::remove(folder.file);
    return copy;
  };
  const auto side_files_gone = [](const JournalFolder& folder, std::optional<Journal>&) {
    two_fobs_and_one_left_started(folder);
    // Closed cleanly: the journal file holds every row; only SQLite's way in is gone.
    for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(folder.file.string() + side);
    return folder.file;
  };
  const Case cases[] = {
      {"a station's journal, closed", closed, "3 operations, 1 started, 2 fobs tried"},
      {"a journal while its station runs", running, "4 operations, 2 started, 2 fobs tried"},
      {"a copy made with journal backup", backed_up, "3 operations, 1 started, 2 fobs tried"},
      {"a journal without its -wal and -shm files", side_files_gone,
       "production journal unavailable: {file} is in WAL mode and its -wal and -shm files are missing; a reader "
       "that cannot write {folder} needs them beside it (a station leaves them when it closes the journal) or a "
       "copy made with 'journal backup'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JournalFolder folder;
    std::optional<Journal> live;
    const std::filesystem::path path = c.prepare(folder, live);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.dir.path())) {
      if (entry.is_regular_file()) {
        ASSERT_EQ(::chmod(entry.path().c_str(), 0444), 0);
      }
    }
    const bool root = ::geteuid() == 0;
    ASSERT_EQ(::chmod(folder.dir.path().c_str(), root ? 0755 : 0555), 0);
    const std::set<std::string> before = entries_of(folder.dir.path());
    const auto child = testing::run_in_child([&]() -> std::string {
      if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        return "cannot become an ordinary user";
      }
      auto journal = Journal::open_read_only(path);
      if (!journal) return journal.error();
      const auto rows = journal->list({.limit = 0});
      if (!rows) return rows.error();
      const auto stats = line_stats(path, Period{std::nullopt, *parse_utc("2100-01-01")});
      if (!stats) return stats.error();
      const auto started = std::count_if(rows->begin(), rows->end(), [](const auto& op) { return op.result == Result::Started; });
      return fmt::format("{} operations, {} started, {} fobs tried", rows->size(), started, stats->summary.tried);
    });
    std::string expected = c.expected;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{file}", path.string()},
                                     {"{folder}", path.parent_path().string()}}) {
      if (const auto at = expected.find(key); at != std::string::npos) expected.replace(at, key.size(), value);
    }
    EXPECT_EQ(child.output, expected);
    EXPECT_EQ(entries_of(folder.dir.path()), before) << "the reader makes nothing";
    live.reset();
    ASSERT_EQ(::chmod(folder.dir.path().c_str(), 0755), 0);
  }
}

}  // namespace
}  // namespace vx::journal
