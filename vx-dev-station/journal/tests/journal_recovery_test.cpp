// After a station stops mid-fob, its operation is taken for interrupted by the next one
// that looks; operations of stations still at work are left alone.
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/journal_fixture.hpp"

namespace vx::journal {
namespace {

using namespace std::chrono_literals;

using testing::ids_of;

// The id of the operation on this chip; 0 when there is none (yet).
std::int64_t id_of_chip(const Journal& journal, const std::string& chip_uid) {
  const auto rows = journal.list({.uid = chip_uid});
  return rows && !rows->empty() ? rows->front().id : 0;
}

Result result_of(const Journal& journal, std::int64_t id) {
  const auto op = journal.get(id);
  return op && *op ? (*op)->result : Result::Started;
}

using JournalRecovery = testing::JournalBackends;

TEST_P(JournalRecovery, OnlyOperationsOfGoneStationsBecomeInterrupted) {
  const testing::JournalStore& folder = *store;
  const auto start = [](int n) { return testing::provision_start(fmt::format("04{:012x}", n)); };

  // Ended normally: never touched.
  std::int64_t finished = 0, dropped = 0;
  {
    Journal journal = folder.open();
    finished = journal.begin(start(1)).value_or(0);
    ASSERT_TRUE(journal.finish(finished, {.result = Result::Success}));
    // Dropped without finish, as a window closed mid-fob.
    dropped = journal.begin(start(2)).value_or(0);
  }
  // A station killed mid-fob: no destructor, no exit handler runs.
  const auto killed = testing::run_in_child([&] {
    auto journal = Journal::open(folder.location, folder.with_spool({}));
    if (journal && journal->begin(start(3))) ::kill(::getpid(), SIGKILL);
    return std::string("begin failed");
  });
  ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output;

  // Stations still at work: another Journal of this process, and another process.
  std::optional<Journal> working = folder.open();
  const std::int64_t working_here = working->begin(start(4)).value_or(0);
  std::optional<testing::Child> other_process = testing::Child::start([&] {
    auto journal = Journal::open(folder.location, folder.with_spool({}));
    if (journal && journal->begin(start(5))) ::pause();
    return std::string("begin failed");
  });

  Journal recovery = folder.open();
  std::int64_t working_there = 0;
  for (int tries = 0; working_there == 0 && tries < 3000; ++tries) {
    std::this_thread::sleep_for(10ms);
    working_there = id_of_chip(recovery, start(5).chip_uid.hex());
  }
  ASSERT_NE(working_there, 0) << "the other process never began";
  const std::int64_t crashed = id_of_chip(recovery, start(3).chip_uid.hex());
  ASSERT_NE(crashed, 0);

  const auto marked = recovery.mark_interrupted();
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(ids_of(*marked), (std::vector<std::int64_t>{dropped, crashed}));
  for (const Operation& op : *marked) {
    EXPECT_EQ(op.result, Result::Interrupted);
    EXPECT_EQ(op.error, "station stopped during the operation");
    EXPECT_EQ(op.ended_at, "");
  }
  EXPECT_EQ(result_of(recovery, finished), Result::Success);
  EXPECT_EQ(result_of(recovery, working_here), Result::Started);
  EXPECT_EQ(result_of(recovery, working_there), Result::Started);

  // A working station's own look leaves its operation alone as well.
  const auto own_look = working->mark_interrupted();
  ASSERT_TRUE(own_look) << own_look.error();
  EXPECT_TRUE(own_look->empty());

  // Once both have stopped, their operations go too, and only once.
  working.reset();
  other_process.reset();  // killed
  const auto after_stop = recovery.mark_interrupted();
  ASSERT_TRUE(after_stop) << after_stop.error();
  EXPECT_EQ(ids_of(*after_stop), (std::vector<std::int64_t>{working_here, working_there}));
  const auto again = recovery.mark_interrupted();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());
}

VX_ON_BOTH_BACKENDS(JournalRecovery);

}  // namespace
}  // namespace vx::journal
