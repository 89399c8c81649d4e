// What the journal tests share: a journal file in a fresh folder, a clock the test moves,
// and child processes for the cases that need a second station or a crash.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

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
