// What the journal tests share: a journal file in a fresh folder, a clock the test moves,
// and child processes for the cases that need a second station or a crash.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "vx/fixtures/temp_dir.hpp"
#include "vx/journal/journal.hpp"

namespace vx::journal::testing {

// Starts at 2024-05-01T08:00:00Z and moves only when told.
class TestClock {
 public:
  TestClock();
  void advance(std::chrono::milliseconds step) { *now_ += step; }
  void set(std::string_view iso_time);
  // For Options::clock; copies share this clock's time.
  [[nodiscard]] std::function<std::chrono::system_clock::time_point()> source() const;

 private:
  std::shared_ptr<std::chrono::system_clock::time_point> now_;
};

// Opens a journal; a failure to open fails the test with its text.
[[nodiscard]] Journal open_journal(const std::filesystem::path& file, Options options = {});

struct JournalFolder {
  fixtures::TempDir dir{"vx-journal"};
  std::filesystem::path file = dir.path() / "journal.sqlite";

  [[nodiscard]] Journal open(Options options = {}) const { return open_journal(file, std::move(options)); }
};

// The two back ends the shared cases run on.
enum class StoreKind { Sqlite, Postgres };
// "SQLite", "PostgreSQL": the cases' names end in it.
[[nodiscard]] std::string_view store_name(StoreKind kind);

// The test server's URI (VX_TEST_POSTGRES, a database its user may create databases from);
// nothing when none is named, and the PostgreSQL cases skip with kNoPostgres.
[[nodiscard]] std::optional<std::string> postgres_for_tests();
inline constexpr std::string_view kNoPostgres =
    "no PostgreSQL server for the tests: scripts/test.sh starts one; for a plain ctest, start one with "
    "scripts/postgres/lib.sh (source it, then pg_start) and export what it sets (VX_TEST_POSTGRES, PGPASSFILE)";

// The URI of database `name` on the server `base` names, with base's other parameters.
[[nodiscard]] std::string postgres_uri_for(const std::string& base, std::string_view name);

// A journal of either kind for one test, in a fresh folder: an SQLite file in it, or a
// database of its own on the test server, created with a unique name and dropped at the end
// (so the cases run in parallel). Spools and copies go to the folder.
class JournalStore {
 public:
  explicit JournalStore(StoreKind kind);
  JournalStore(const JournalStore&) = delete;
  JournalStore& operator=(const JournalStore&) = delete;
  ~JournalStore();

  // Opens the store's journal (a PostgreSQL one with its spool in the folder); a failure
  // fails the test with its text.
  [[nodiscard]] Journal open(Options options = {}) const;
  [[nodiscard]] Options with_spool(Options options) const;

  StoreKind kind;
  fixtures::TempDir dir{"vx-journal"};
  std::string location;  // the file's path or the database's URI
  std::string database;  // PostgreSQL: the database's name
};

// Names the cases of each back end.
struct StoreParamName {
  std::string operator()(const ::testing::TestParamInfo<StoreKind>& param) const {
    return std::string(store_name(param.param));
  }
};

// The cases shared by both back ends: TEST_P over this fixture, then VX_ON_BOTH_BACKENDS.
class JournalBackends : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::Postgres && !postgres_for_tests()) GTEST_SKIP() << kNoPostgres;
    store.emplace(GetParam());
  }
  std::optional<JournalStore> store;
};

#define VX_ON_BOTH_BACKENDS(suite)                                                                        \
  INSTANTIATE_TEST_SUITE_P(, suite,                                                                       \
                           ::testing::Values(::vx::journal::testing::StoreKind::Sqlite,                   \
                                             ::vx::journal::testing::StoreKind::Postgres),                \
                           ::vx::journal::testing::StoreParamName{})

// The tables of a journal of the first schema (before claims were kept), without rows and
// without its version: a test adds its rows, then "PRAGMA user_version = 1".
inline constexpr const char* kFirstSchemaTables = R"sql(
    CREATE TABLE operations (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at TEXT NOT NULL,
      ended_at TEXT NOT NULL DEFAULT '', station_id TEXT NOT NULL, flow TEXT NOT NULL, reader TEXT NOT NULL,
      chip_uid TEXT NOT NULL, card_uid TEXT NOT NULL, source TEXT NOT NULL, source_path TEXT NOT NULL,
      spid TEXT NOT NULL, fesn TEXT NOT NULL, result TEXT NOT NULL, failed_at TEXT NOT NULL DEFAULT '',
      error TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0, owner TEXT NOT NULL DEFAULT '');
    CREATE TABLE operation_audits (operation_id INTEGER PRIMARY KEY REFERENCES operations(id), audit_json TEXT NOT NULL);
)sql";

[[nodiscard]] OperationStart provision_start(std::string chip_uid, std::string source_path = {});

// Every row of the journal, newest first (or an empty list when it cannot be read).
[[nodiscard]] std::vector<Operation> all_rows(const Journal& journal);

struct ChildEnd {
  int status = 0;      // as waitpid gives it
  std::string output;  // what the body returned
};

// A body run in a forked process; what it returns comes back through a pipe. The child
// leaves with _exit, so nothing the test process holds is torn down twice. A body may end
// its process itself (a crash) before returning.
class Child {
 public:
  static Child start(const std::function<std::string()>& body);
  Child(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child& operator=(Child&&) = delete;
  ~Child();
  ChildEnd wait();

 private:
  Child(pid_t pid, int output) : pid_(pid), output_(output) {}
  pid_t pid_ = -1;
  int output_ = -1;
};

[[nodiscard]] inline ChildEnd run_in_child(const std::function<std::string()>& body) {
  return Child::start(body).wait();
}

// The operations' ids, in the order given.
[[nodiscard]] inline std::vector<std::int64_t> ids_of(const std::vector<Operation>& operations) {
  std::vector<std::int64_t> ids;
  for (const auto& op : operations) ids.push_back(op.id);
  return ids;
}

}  // namespace vx::journal::testing
