// The monitor waiting on the service's notifications: every change is reported at the
// virtual instant it happens, with no pause and no polling in between.
#include <gtest/gtest.h>

#include "monitor_fixture.hpp"

namespace vx::transport {
namespace {

using namespace std::chrono_literals;
using testing::kPicc;
using testing::kSam;

class MonitorNotifyTest : public ::testing::Test, protected testing::MonitorFixture {
 protected:
  struct Step {
    std::chrono::milliseconds at;
    const char* what;
    std::function<void(sim::SimPcsc&)> change;
    std::vector<MonitorEvent> seen;  // reported by the time the change's instant is over
  };

  // Runs the steps, each followed at the same virtual instant by a look at what the monitor
  // has reported since the step before; the monitor is stopped at `end`.
  void run_steps(const std::vector<Step>& steps, std::chrono::milliseconds end) {
    auto [sender, receiver] = make_channel<MonitorEvent>();
    auto drain = [&receiver] {
      std::vector<MonitorEvent> events;
      while (auto event = receiver.try_recv().value) events.push_back(std::move(*event));
      return events;
    };
    for (const Step& step : steps) {
      at(step.at, step.change);
      at(step.at, [&, &step = step](sim::SimPcsc&) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(drain(), step.seen);
      });
    }
    MonitorStop stop;
    at(end, [&](sim::SimPcsc&) { stop.request(); });
    run_monitor(*sim, std::move(sender), stop, ReaderScope::every_reader(), {MonitorWait::Notify});
    EXPECT_EQ(drain(), std::vector<MonitorEvent>{}) << "nothing left over at the end";
    EXPECT_EQ(sim->now(), end) << "stopped in the wait it was in";
    EXPECT_EQ(sim->sleeps(), std::vector<sim::SimPcsc::Duration>{}) << "no pause anywhere";
    EXPECT_EQ(sim->unreleased_contexts(), 0u);
  }
};

TEST_F(MonitorNotifyTest, EachCardChangeIsReportedAtItsInstant) {
  const auto place = [](sim::SimPcsc& s) { s.insert_card(kPicc, std::make_shared<vfob::VirtualFob>()); };
  const auto lift = [](sim::SimPcsc& s) { s.remove_card(kPicc); };
  run_steps({{1s, "placed", place, {CardPresent{kPicc}}},
             {2500ms, "lifted", lift, {CardAbsent{}}},
             {2501ms, "placed again 1 ms later", place, {CardPresent{kPicc}}},
             {4s, "lifted and replaced between two looks",
              [&](sim::SimPcsc& s) {
                lift(s);
                place(s);
              },
              {CardAbsent{}, CardPresent{kPicc}}},
             {4s, "a card on another reader while one is tracked", [](sim::SimPcsc& s) {
                s.add_reader(kSam);
                s.insert_card(kSam, std::make_shared<vfob::VirtualFob>());
              }, {}},
             {5s, "the tracked card lifted: the other one is tracked at once", lift,
              {CardAbsent{}, CardPresent{kSam}}}},
            65s);
  // One wait per change (and one more for each reader-list change), not one per 1.1 s for
  // a minute: the quiet minute at the end is a single wait.
  EXPECT_LE(sim->calls(sim::SimCall::kGetStatusChange), 12u);
}

TEST_F(MonitorNotifyTest, ReadersAttachedAndRemovedEndTheWait) {
  sim->remove_reader(kPicc);
  run_steps({{0ms, "no reader at start", [](sim::SimPcsc&) {}, {ReaderAbsent{}}},
             {1s, "a reader attached", [](sim::SimPcsc& s) { s.add_reader(kPicc); }, {}},
             {1001ms, "a card on the new reader",
              [](sim::SimPcsc& s) { s.insert_card(kPicc, std::make_shared<vfob::VirtualFob>()); },
              {CardPresent{kPicc}}},
             {2s, "its reader removed with the card", [](sim::SimPcsc& s) { s.remove_reader(kPicc); },
              {CardAbsent{}, ReaderAbsent{}}},
             {3s, "a reader attached with a card on it",
              [](sim::SimPcsc& s) {
                s.add_reader(kSam);
                s.insert_card(kSam, std::make_shared<vfob::VirtualFob>());
              },
              {CardPresent{kSam}}},
             {4s, "a second reader attached and removed again",
              [](sim::SimPcsc& s) {
                s.add_reader(kPicc);
                s.remove_reader(kPicc);
              },
              {}}},
            5s);
}

}  // namespace
}  // namespace vx::transport
