// A journal file that cannot be written: begin() says why, with the fixed prefix, leaves no
// partial row, and the journal still reads.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/journal_fixture.hpp"

namespace vx::journal {
namespace {

using namespace std::chrono_literals;
using testing::JournalFolder;

struct FaultOutcome {
  std::string error;  // what the failed begin() said
  std::size_t rows_before = 0, rows_after = 0;
};

OperationStart next_start() {
  static int n = 0;
  return testing::provision_start(fmt::format("04{:012x}", ++n), "/containers/FESN-SPID");
}

// The disk fills up: the file may grow by one page, and fobs come until it is full.
FaultOutcome full_disk(const JournalFolder& folder) {
  int pages = 0;
  {
    SQLite::Database db(folder.file.string());
    pages = db.execAndGet("PRAGMA page_count").getInt();
  }
  Journal journal = folder.open({.max_page_count = static_cast<std::uint32_t>(pages + 1)});
  for (int i = 0; i < 1000; ++i) {
    FaultOutcome outcome;
    outcome.rows_before = testing::all_rows(journal).size();
    const auto begun = journal.begin(next_start());
    if (!begun) {
      outcome.error = begun.error();
      outcome.rows_after = testing::all_rows(journal).size();
      return outcome;
    }
  }
  return {"the journal never filled up"};
}

// Another station holds the write lock for longer than this one waits.
FaultOutcome locked(const JournalFolder& folder) {
  Journal journal = folder.open({.busy_timeout = 100ms});
  FaultOutcome outcome;
  outcome.rows_before = testing::all_rows(journal).size();
  SQLite::Database other(folder.file.string(), SQLite::OPEN_READWRITE);
  SQLite::Transaction writing(other, SQLite::TransactionBehavior::IMMEDIATE);
  const auto begun = journal.begin(next_start());
  outcome.error = begun ? "" : begun.error();
  outcome.rows_after = testing::all_rows(journal).size();
  return outcome;
}

// The file is read-only to the station. Root writes whatever the mode says, so a root test
// runs the station as an ordinary user in a child process.
FaultOutcome read_only_file(const JournalFolder& folder) {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0) {
    EXPECT_EQ(::chown(folder.dir.path().c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(::chown(folder.file.c_str(), kNobody, kNobody), 0);
  }
  EXPECT_EQ(::chmod(folder.file.c_str(), 0444), 0);
  const auto child = testing::run_in_child([&]() -> std::string {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      return "cannot become an ordinary user";
    }
    auto journal = Journal::open(folder.file);
    if (!journal) return "open: " + journal.error();
    const std::size_t before = testing::all_rows(*journal).size();
    const auto begun = journal->begin(next_start());
    const std::size_t after = testing::all_rows(*journal).size();
    return fmt::format("{}\n{}\n{}", before, after, begun ? "" : begun.error());
  });
  FaultOutcome outcome;
  const auto first = child.output.find('\n');
  const auto second = child.output.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) return {child.output};
  outcome.rows_before = std::stoul(child.output.substr(0, first));
  outcome.rows_after = std::stoul(child.output.substr(first + 1, second - first - 1));
  outcome.error = child.output.substr(second + 1);
  return outcome;
}

TEST(JournalFaults, BeginFailsWholeAndTheJournalStillReads) {
  struct Case {
    const char* name;
    FaultOutcome (*make)(const JournalFolder&);
    const char* error;
  };
  const Case cases[] = {
      {"full disk", full_disk, "production journal unavailable: database or disk is full"},
      {"locked past the timeout", locked, "production journal unavailable: database is locked"},
      {"read-only file", read_only_file, "production journal unavailable: attempt to write a readonly database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JournalFolder folder;
    {
      Journal journal = folder.open();
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(journal.begin(next_start()));
    }
    const FaultOutcome outcome = c.make(folder);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_GE(outcome.rows_before, 3u);
    EXPECT_EQ(outcome.rows_after, outcome.rows_before);
  }
}

}  // namespace
}  // namespace vx::journal
