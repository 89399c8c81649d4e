// MonitorStop: a stop requested from another thread ends the monitor at once, also in the
// middle of a blocking wait; a cancel that is not a stop only restarts the wait. Meant to run
// under the thread sanitizer too.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "monitor_fixture.hpp"

namespace vx::transport {
namespace {

using namespace std::chrono_literals;
using testing::kPicc;

// Polls `done` in real time for up to ten seconds.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The monitor on a thread of its own, on a service whose endless waits block in real time.
class BlockingMonitor {
 public:
  BlockingMonitor(std::shared_ptr<sim::SimPcsc> sim, MonitorWait wait) : sim_(std::move(sim)) {
    sim_->block_endless_waits(true);
    auto [sender, receiver] = make_channel<MonitorEvent>();
    events = std::move(receiver);
    thread_ = std::thread([this, wait, s = std::move(sender)]() mutable {
      run_monitor(*sim_, std::move(s), stop, ReaderScope::every_reader(), {wait});
      done_.set_value();
    });
  }
  ~BlockingMonitor() {
    // Whatever a failed test left behind, the thread is let out before it is joined.
    stop.request();
    sim_->block_endless_waits(false);
    thread_.join();
  }
  [[nodiscard]] bool ended_within(std::chrono::milliseconds timeout) {
    return done_future_.wait_for(timeout) == std::future_status::ready;
  }
  [[nodiscard]] bool blocked() const { return !sim_->blocked_waits().empty(); }

  MonitorStop stop;
  Receiver<MonitorEvent> events;

 private:
  std::shared_ptr<sim::SimPcsc> sim_;
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();
  std::thread thread_;
};

class MonitorStopTest : public ::testing::Test, protected testing::SimFixture {};

TEST_F(MonitorStopTest, RequestEndsABlockingWaitAtOnce) {
  place();
  BlockingMonitor monitor(sim, MonitorWait::Notify);
  EXPECT_EQ(monitor.events.recv_for(10s).value, MonitorEvent{CardPresent{kPicc}});
  ASSERT_TRUE(eventually([&] { return monitor.blocked(); })) << "the monitor waits for the next change";

  monitor.stop.request();
  // The simulated wait never ends on its own: only the cancel can have ended it.
  ASSERT_TRUE(monitor.ended_within(10s));
  EXPECT_TRUE(monitor.stop.requested());
  EXPECT_EQ(monitor.events.recv_for(1s).status, RecvStatus::Disconnected) << "nothing more was reported";
  EXPECT_EQ(sim->unreleased_contexts(), 0u);

  const auto cancels = sim->calls(sim::SimCall::kCancel);
  monitor.stop.request();  // after the end: nothing left to cancel
  EXPECT_EQ(sim->calls(sim::SimCall::kCancel), cancels);
}

TEST_F(MonitorStopTest, ACancelThatIsNoStopOnlyRestartsTheWait) {
  BlockingMonitor monitor(sim, MonitorWait::Notify);
  ASSERT_TRUE(eventually([&] { return monitor.blocked(); }));
  const auto waits = sim->calls(sim::SimCall::kGetStatusChange);
  const auto contexts = sim->blocked_waits();
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(sim->cancel(contexts.front()), pcsc::kSuccess);  // another part of the program

  ASSERT_TRUE(eventually([&] { return monitor.blocked() && sim->calls(sim::SimCall::kGetStatusChange) > waits; }))
      << "the monitor waits again";
  EXPECT_FALSE(monitor.ended_within(0ms));
  EXPECT_EQ(sim->sleeps(), std::vector<sim::SimPcsc::Duration>{}) << "no pause after a cancel";
  place();  // from this thread, into the blocked wait
  EXPECT_EQ(monitor.events.recv_for(10s).value, MonitorEvent{CardPresent{kPicc}});
}

// Requested before the monitor runs: it establishes its context, starts no wait and ends.
TEST_F(MonitorStopTest, RequestedBeforeTheStartNoWaitRuns) {
  for (const MonitorWait wait : {MonitorWait::Poll, MonitorWait::Notify}) {
    SCOPED_TRACE(testing::wait_name({wait, 0}));
    reset_sim();
    MonitorStop stop;
    stop.request();
    auto [sender, receiver] = make_channel<MonitorEvent>();
    run_monitor(*sim, std::move(sender), stop, ReaderScope::every_reader(), {wait});
    EXPECT_EQ(sim->calls(sim::SimCall::kGetStatusChange), 0u);
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::Disconnected);
    EXPECT_EQ(sim->unreleased_contexts(), 0u);
  }
}

// Polling honours the stop in its short wait too: no pause after the cancelled wait.
TEST_F(MonitorStopTest, PollingStopsInItsWaitWithoutThePause) {
  // One look every 1.1 s from t = 0: the wait of the sixth runs from 5.5 s to 5.6 s.
  const auto request_at = 5550ms;
  MonitorStop stop;
  sim->schedule(request_at, [&](sim::SimPcsc&) { stop.request(); });
  auto [sender, receiver] = make_channel<MonitorEvent>();
  run_monitor(*sim, std::move(sender), stop, ReaderScope::every_reader(), {MonitorWait::Poll});
  EXPECT_EQ(sim->now(), request_at);
  EXPECT_EQ(sim->sleeps(), std::vector<sim::SimPcsc::Duration>(5, kStatusChangeFailurePause));
  EXPECT_EQ(sim->unreleased_contexts(), 0u);
}

}  // namespace
}  // namespace vx::transport
