// The read-only reads beside a station's own Journal: the newest operations and one
// operation with its audit record, what they make of files that hold no journal, and that
// they leave the file as it was.
#include <fstream>
#include <functional>
#include <iterator>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "support/journal_fixture.hpp"
#include "vx/station/journal/read_only.hpp"

namespace vx::station::journal {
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
      {"newer station's journal", database("PRAGMA user_version = 3"),
       "production journal unavailable: journal schema version 3 is newer than this station (2)"},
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

}  // namespace
}  // namespace vx::station::journal
