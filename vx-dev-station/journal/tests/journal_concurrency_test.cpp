// Two writers on one file at once (threads of one window, or the window and the command
// line) lose no operation.
#include <mutex>
#include <set>
#include <thread>

#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/journal_fixture.hpp"

namespace vx::journal {
namespace {

using testing::JournalFolder;

constexpr int kWriters = 2;
constexpr int kRowsEach = 200;

// Different for each writer and row, so a lost row can be told by its chip: writer 1, row 10 gives
// 0200000000000a, a writer byte and six row bytes.
std::string chip_of(int writer, int row) { return fmt::format("{:02x}{:012x}", writer + 1, row); }

// Writes a writer's rows; the first failure's text, or "".
std::string write_rows(Journal& journal, int writer) {
  for (int row = 0; row < kRowsEach; ++row) {
    const auto id = journal.begin(testing::provision_start(chip_of(writer, row)));
    if (!id) return id.error();
    const auto done = journal.finish(*id, {.result = Result::Success});
    if (!done) return done.error();
  }
  return "";
}

// What the writers have in common besides the file: one Journal object, only the process, or
// nothing.
enum class Writers { ThreadsSharingAJournal, ThreadsWithAJournalEach, Processes };

// Every writer starts on a file that does not exist yet, so they also race to create it.
std::vector<std::string> run_writers(Writers kind, const JournalFolder& folder) {
  std::vector<std::string> failures;
  std::mutex guard;
  // The writer threads call this at the same time, hence the lock. An empty text means success and
  // is dropped.
  const auto note = [&](std::string failure) {
    const std::lock_guard lock(guard);
    if (!failure.empty()) failures.push_back(std::move(failure));
  };
  const auto own_journal = [&](int writer) {
    auto journal = Journal::open(folder.file);
    return journal ? write_rows(*journal, writer) : journal.error();
  };
  switch (kind) {
    case Writers::ThreadsSharingAJournal: {
      // Must be declared before the threads: the jthreads are destroyed first, and so joined,
      // while the Journal they write to still exists.
      Journal shared = folder.open();
      std::vector<std::jthread> threads;
      // w is captured by value because the loop changes it while the threads are already running.
      for (int w = 0; w < kWriters; ++w) threads.emplace_back([&, w] { note(write_rows(shared, w)); });
      break;
    }
    case Writers::ThreadsWithAJournalEach: {
      // Leaving this block joins the threads, so failures is complete when the function returns
      // it.
      std::vector<std::jthread> threads;
      for (int w = 0; w < kWriters; ++w) threads.emplace_back([&, w] { note(own_journal(w)); });
      break;
    }
    case Writers::Processes: {
      std::vector<testing::Child> children;
      // All children are started before the first wait; waiting inside this loop would run them
      // one after another, with no race.
      for (int w = 0; w < kWriters; ++w) children.push_back(testing::Child::start([&, w] { return own_journal(w); }));
      for (auto& child : children) {
        const auto end = child.wait();
        note(end.output);
        // The status is checked as well as the text, since a child that crashed may leave no
        // output, which would read as success.
        if (!WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) note("child ended abnormally");
      }
      break;
    }
  }
  return failures;
}

TEST(JournalConcurrency, TwoWritersOf200RowsLoseNothing) {
  const std::pair<Writers, const char*> kinds[] = {
      {Writers::ThreadsSharingAJournal, "threads sharing a Journal"},
      {Writers::ThreadsWithAJournalEach, "threads with a Journal each"},
      {Writers::Processes, "processes"},
  };
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    // A new folder for each kind, so that rows of an earlier round cannot make up for lost ones.
    const JournalFolder folder;
    // Comparing with an empty list, and not just testing for one, makes a failed run print the
    // writers' error texts.
    EXPECT_EQ(run_writers(kind, folder), std::vector<std::string>{});

    const auto rows = testing::all_rows(folder.open());
    std::set<std::int64_t> ids;
    std::set<std::string> chips;
    for (const Operation& op : rows) {
      ids.insert(op.id);
      chips.insert(op.chip_uid);
      EXPECT_EQ(op.result, Result::Success) << op.id;
    }
    std::set<std::string> expected;
    for (int w = 0; w < kWriters; ++w) {
      for (int row = 0; row < kRowsEach; ++row) expected.insert(chip_of(w, row));
    }
    // Three checks together: 400 rows exist, no two share an id, and the chips are exactly those
    // written, so a duplicate cannot stand in for a lost row.
    EXPECT_EQ(rows.size(), std::size_t{kWriters * kRowsEach});
    EXPECT_EQ(ids.size(), rows.size());
    EXPECT_EQ(chips, expected);
  }
}

}  // namespace
}  // namespace vx::journal
