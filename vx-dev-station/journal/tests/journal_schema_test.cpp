// What open() makes of each kind of file, the folders it makes, and where the journal lives.
#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/journal_fixture.hpp"

namespace vx::journal {
namespace {

using testing::JournalFolder;

void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
  // The unnamed stream is closed at the end of this statement, so the bytes are in the file before
  // the caller opens it. With no bytes at all the file is still created, empty.
  std::ofstream(file, std::ios::binary) << bytes;
}

// Creates the file or opens the one that is there, so it can be called again on the same file to
// add to it. The connection closes on return, before the journal is opened.
void make_database(const std::filesystem::path& file, const char* sql) {
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(sql);
}

int user_version(const std::filesystem::path& file) {
  // Opened without flags, which SQLiteCpp takes as read-only: the check cannot create a missing
  // file or alter the one it looks at. On a file that is no database the query throws.
  SQLite::Database db(file.string());
  return db.execAndGet("PRAGMA user_version").getInt();
}

TEST(JournalSchema, OpensOrRefusesEachKindOfFile) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    const char* error;  // "" when the file opens as a journal
    // -1 stands for a file that has no version to read; the checks after opening are then left
    // out.
    int version_after;
  };
  // An empty file counts as a new database to SQLite, so it is set up like a missing one. The
  // notes database also has version 0, so its table is what tells it from a new file. The one with
  // an application_id has version 1, the number a first-schema journal carries, and must be
  // refused all the same.
  const Case cases[] = {
      {"no file yet", [](const auto&) {}, "", 4},
      {"empty file", [](const auto& file) { write_bytes(file, ""); }, "", 4},
      {"current journal", [](const auto& file) { (void)testing::open_journal(file); }, "", 4},
      {"newer station's journal", [](const auto& file) { make_database(file, "PRAGMA user_version = 5"); },
       "production journal unavailable: journal schema version 5 is newer than this station (4)", 5},
      {"another program's file with a version of its own",
       [](const auto& file) { make_database(file, "PRAGMA application_id = 1234; PRAGMA user_version = 1;"); },
       "production journal unavailable: the file holds another program's database", 1},
      {"another program's database", [](const auto& file) { make_database(file, "CREATE TABLE notes (text TEXT)"); },
       "production journal unavailable: the file holds another program's database", 0},
      {"not a database", [](const auto& file) { write_bytes(file, std::string(200, 'x')); },
       "production journal unavailable: file is not a database", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no file of one case is there for the next.
    const JournalFolder folder;
    c.prepare(folder.file);
    auto journal = Journal::open(folder.file);
    EXPECT_EQ(journal ? "" : journal.error(), c.error);
    if (journal) {
      // Migrated whole: the tables take an operation.
      const auto id = journal->begin(testing::provision_start("04a1b2c3d4e5f6"));
      EXPECT_TRUE(id) << id.error();
      EXPECT_EQ(testing::all_rows(*journal).size(), 1u);
      // A second connection while the journal is still open. WAL mode is recorded in the database
      // file, so it shows here as well.
      SQLite::Database db(folder.file.string());
      EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    }
    if (c.version_after >= 0) {
      EXPECT_EQ(user_version(folder.file), c.version_after);
      // A file refused is left as it was found: not switched to WAL.
      SQLite::Database db(folder.file.string());
      // An empty error text marks a file that was accepted. The refused ones must still report
      // "delete", SQLite's default mode, which shows that open() checks a file before it changes
      // the mode.
      EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), *c.error == '\0' ? "wal" : "delete");
    }
  }
}

// A journal of the first schema: containers its fobs got stay theirs (the first fob named
// for a folder holds it), and the rows say their containers were written, as they counted.
TEST(JournalSchema, AFirstSchemaJournalKeepsItsContainersUsed) {
  const JournalFolder folder;
  make_database(folder.file, testing::kFirstSchemaTables);
  // Two fobs name the same folder, one row has no source, and one has a source without a
  // 40-character ending. The version is set to 1 after the rows are in, so open() finds a filled
  // journal of the first schema to bring up to 4.
  make_database(folder.file, R"sql(
    INSERT INTO operations (started_at, station_id, flow, reader, chip_uid, card_uid, source, source_path, spid, fesn, result)
      VALUES ('2026-01-01T08:00:00.000Z', 'old', 'production', 'r', '04aa', '', '1001-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', '/pool/1001-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', '', '', 'success'),
             ('2026-01-01T08:01:00.000Z', 'old', 'production', 'r', '04bb', '', '1001-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', '/pool/1001-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', '', '', 'success'),
             ('2026-01-01T08:02:00.000Z', 'old', 'validate', 'r', '04cc', '', '', '', '', '', 'success'),
             ('2026-01-01T08:03:00.000Z', 'old', 'provision', 'r', '04dd', '', 'no-spid-here', '/pool/no-spid-here', '', '', 'failed');
    PRAGMA user_version = 1;
  )sql");
  auto journal = Journal::open(folder.file);
  ASSERT_TRUE(journal) << journal.error();
  const auto claims = journal->claims_after(0);
  ASSERT_TRUE(claims) << claims.error();
  // Four rows give one claim: the second fob comes after the first on the same folder, and the
  // last two rows name no spid to claim.
  ASSERT_EQ(claims->size(), 1u);
  // The folder name has capital A's; the claim holds the spid in small letters.
  EXPECT_EQ((*claims)[0].spid, std::string(40, 'a'));
  EXPECT_EQ((*claims)[0].chip_uid, "04aa");
  EXPECT_EQ((*claims)[0].operation_id, 1);
  EXPECT_TRUE((*claims)[0].from_rows) << "no claim file is looked for";
  const auto rows = testing::all_rows(*journal);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    // True for the failed provision row as well: the flow decides, not the result.
    EXPECT_EQ(row.container_written, row.flow != Flow::Validate) << row.id;
    EXPECT_TRUE(row.keys.empty()) << "rows from before name no keys: " << row.id;
  }
  EXPECT_EQ(user_version(folder.file), 4);
}

TEST(JournalSchema, MakesMissingFoldersPrivateAndNamesWhatFails) {
  const JournalFolder folder;
  const auto data = folder.dir.path() / "data";
  // Neither data nor vx-station exists yet, so open() has two levels to make, and both must come
  // out private.
  ASSERT_TRUE(Journal::open(data / "vx-station" / "journal.sqlite"));
  for (const auto& made : {data, data / "vx-station"}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    // The mask drops the file type from the mode. 0700 leaves access to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
  }

  write_bytes(folder.dir.path() / "plain-file", "");
  const auto under_a_file = Journal::open(folder.dir.path() / "plain-file" / "journal.sqlite");
  ASSERT_FALSE(under_a_file);
  EXPECT_EQ(under_a_file.error(),
            fmt::format("production journal unavailable: cannot create folder {}: Not a directory",
                        (folder.dir.path() / "plain-file").string()));
  // data was made a folder by the first open() above, so here the journal's own path names a
  // folder. The failure then comes from opening the database, not from making folders.
  const auto a_folder = Journal::open(data);
  ASSERT_FALSE(a_folder);
  EXPECT_EQ(a_folder.error(), "production journal unavailable: unable to open database file");
}

TEST(JournalSchema, DefaultPathFollowsTheDataHome) {
  struct Case {
    const char* xdg_data_home;  // nullptr: unset
    const char* home;
    const char* expected;
  };
  // An empty or relative XDG_DATA_HOME counts as unset, and the path falls back to .local/share
  // under HOME.
  const Case cases[] = {
      {"/srv/station-data", "/home/operator", "/srv/station-data/vx-station/journal.sqlite"},
      {nullptr, "/home/operator", "/home/operator/.local/share/vx-station/journal.sqlite"},
      {"", "/home/operator", "/home/operator/.local/share/vx-station/journal.sqlite"},
      {"relative/data", "/home/operator", "/home/operator/.local/share/vx-station/journal.sqlite"},
  };
  const auto saved = [](const char* name) -> std::optional<std::string> {
    // The value is copied into a string at once, since the pointer from getenv may not stay valid
    // after a later setenv.
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  // Also used to set up each case, not just to put things back. No value means the variable is
  // removed, which differs from setting it to "".
  const auto restore = [](const char* name, const std::optional<std::string>& value) {
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  };
  const auto saved_data = saved("XDG_DATA_HOME");
  const auto saved_home = saved("HOME");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg_data_home ? c.xdg_data_home : "(unset)");
    restore("XDG_DATA_HOME", c.xdg_data_home ? std::optional<std::string>(c.xdg_data_home) : std::nullopt);
    restore("HOME", std::string(c.home));
    // EXPECT rather than ASSERT: a mismatch must not leave the function before the two variables
    // are put back, or later tests in this process would see the wrong home.
    EXPECT_EQ(default_journal_path(), std::filesystem::path(c.expected));
  }
  restore("XDG_DATA_HOME", saved_data);
  restore("HOME", saved_home);
}

}  // namespace
}  // namespace vx::journal
