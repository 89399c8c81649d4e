#include "vx/transport/monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "monitor_fixture.hpp"

namespace vx::transport {
namespace {

using namespace std::chrono_literals;
using testing::kPicc;
using testing::kSam;

class MonitorTest : public ::testing::Test, protected testing::MonitorFixture {};

// The scenarios below hold in both waiting modes: the same events by the same rules.
class MonitorModeTest : public ::testing::TestWithParam<MonitorWait>, protected testing::MonitorFixture {
 protected:
  std::vector<MonitorEvent> run_until(std::chrono::milliseconds stop_at,
                                      ReaderScope scope = ReaderScope::every_reader()) {
    return MonitorFixture::run_until(stop_at, std::move(scope), GetParam());
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, MonitorModeTest, ::testing::Values(MonitorWait::Poll, MonitorWait::Notify),
                         testing::wait_name);

TEST_P(MonitorModeTest, PlaceAndLift) {
  place_at(5s, kPicc);
  lift_at(10s, kPicc);
  EXPECT_EQ(run_until(15s), (std::vector<MonitorEvent>{CardPresent{kPicc}, CardAbsent{}}));
}

// A fob swapped for another within the pause between two looks: whatever the moment of the
// monitor's cycle, the old card is reported gone and the new one present.
TEST_P(MonitorModeTest, CardReplacedBetweenTwoPassesIsSeen) {
  for (int offset_ms = 0; offset_ms < 1200; offset_ms += 100) {
    SCOPED_TRACE("swap at 5 s + " + std::to_string(offset_ms) + " ms");
    reset_sim();
    const auto lift = 5000ms + std::chrono::milliseconds(offset_ms);
    place_at(1s, kPicc);
    lift_at(lift, kPicc);
    place_at(lift + 300ms, kPicc);
    EXPECT_EQ(run_until(9s), (std::vector<MonitorEvent>{CardPresent{kPicc}, CardAbsent{}, CardPresent{kPicc}}));
  }
}

TEST_P(MonitorModeTest, OnlyTheTrackedCardCounts) {
  sim->add_reader(kSam);
  place_at(2s, kPicc);
  place_at(4s, kSam);  // second card while the first is tracked: nothing
  lift_at(6s, kSam);   // lifted from the other reader: nothing
  lift_at(8s, kPicc);
  place_at(10s, kSam);  // nothing tracked any more: reported
  EXPECT_EQ(run_until(12s),
            (std::vector<MonitorEvent>{CardPresent{kPicc}, CardAbsent{}, CardPresent{kSam}}));
}

// A monitor bound to some readers: cards elsewhere change nothing, its own are seen while
// another reader's card lies there, and only its readers count as attached.
constexpr const char* kSecond = "ACS ACR1281 1S Dual Reader PICC 1";

TEST_P(MonitorModeTest, ScopedToReadersItSeesOnlyThem) {
  sim->add_reader(kSam);
  sim->add_reader(kSecond);
  struct Case {
    const char* name;
    std::vector<std::string> scope;
    std::function<void()> script;
    std::vector<MonitorEvent> expected;
  };
  const std::vector<Case> cases{
      {"a card on another reader first, then one on its own",
       {kSecond},
       [&] {
         place_at(1s, kPicc);
         place_at(3s, kSecond);
         lift_at(5s, kPicc);
         lift_at(7s, kSecond);
       },
       {CardPresent{kSecond}, CardAbsent{}}},
      {"two readers of its own, one card tracked between them",
       {kPicc, kSecond},
       [&] {
         place_at(1s, kSam);
         place_at(2s, kSecond);
         place_at(4s, kPicc);
         lift_at(6s, kSecond);
         lift_at(6s, kSam);
       },
       {CardPresent{kSecond}, CardAbsent{}, CardPresent{kPicc}}},
      {"its reader unplugged while others stay",
       {kSecond},
       [&] {
         place_at(1s, kSecond);
         at(3s, [](sim::SimPcsc& s) { s.remove_reader(kSecond); });
       },
       {CardPresent{kSecond}, CardAbsent{}, ReaderAbsent{}}},
      {"a reader it names that is not attached",
       {"Not Attached PICC"},
       [&] { place_at(1s, kPicc); },
       {ReaderAbsent{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sim();
    sim->add_reader(kSam);
    sim->add_reader(kSecond);
    c.script();
    auto events = run_until(8s, ReaderScope::only(c.scope));
    // A missing reader is said again every two seconds or so; once is enough here.
    events.erase(std::unique(events.begin(), events.end()), events.end());
    EXPECT_EQ(events, c.expected);
  }
}

TEST(ReaderScope, CoversItsReadersOrEvery) {
  const auto every = ReaderScope::every_reader();
  const auto some = ReaderScope::only({"B", "C"});
  EXPECT_TRUE(every.covers("anything"));
  EXPECT_TRUE(some.covers("C"));
  EXPECT_FALSE(some.covers("A"));
  EXPECT_FALSE(some.covers("B "));
  EXPECT_EQ(some.watched({"A", "C", "B", "D"}), (std::vector<std::string>{"C", "B"}));
  EXPECT_EQ(every.watched({"A", "C"}), (std::vector<std::string>{"A", "C"}));
}

TEST_F(MonitorTest, ReaderUnpluggedWhileTrackedReportsTheCardFirst) {
  place_at(2s, kPicc);
  at(5s, [](sim::SimPcsc& s) { s.remove_reader(kPicc); });
  const auto events = run_until(11s);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], MonitorEvent{CardPresent{kPicc}});
  EXPECT_EQ(events[1], MonitorEvent{CardAbsent{}});
  for (std::size_t i = 2; i < events.size(); ++i) EXPECT_EQ(events[i], MonitorEvent{ReaderAbsent{}});
  // Every two seconds or so from t≈5 s to 11 s.
  EXPECT_LE(events.size() - 2, 4u);
}

TEST_F(MonitorTest, CardLyingForAMinuteIsReportedOnce) {
  place_at(1s, kPicc);
  const auto events = run_until(61s);
  EXPECT_EQ(events, (std::vector<MonitorEvent>{CardPresent{kPicc}}));
  // The states were rebuilt about once a second all along.
  EXPECT_GT(sim->calls(sim::SimCall::kGetStatusChange), 50u);
}

TEST_P(MonitorModeTest, ServiceStoppedReportsEveryThreeSecondsAndRecovers) {
  place_at(1s, kPicc);
  at(3s, [](sim::SimPcsc& s) { s.stop_service(); });
  at(12s, [](sim::SimPcsc& s) { s.start_service(); });
  lift_at(14s, kPicc);
  place_at(16s, kPicc);
  const auto events = run_until(20s);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], MonitorEvent{CardPresent{kPicc}});
  EXPECT_EQ(events[1], MonitorEvent{CardAbsent{}});
  const MonitorEvent failure{MonitorFailure{"PC/SC service error: Service not available."}};
  std::size_t failures = 0;
  while (2 + failures < events.size() && events[2 + failures] == failure) ++failures;
  EXPECT_GE(failures, 2u);
  EXPECT_LE(failures, 4u);
  // Back after the restart: the card is seen again without restarting the monitor.
  ASSERT_GT(events.size(), 2 + failures);
  EXPECT_EQ(events[2 + failures], MonitorEvent{CardPresent{kPicc}});
}

TEST_P(MonitorModeTest, ServiceRestartedUnderAnOpenContextIsRecovered) {
  place_at(1s, kPicc);
  at(4s, [](sim::SimPcsc& s) {
    s.restart_service();  // the monitor's context is no longer known
    s.remove_card(kPicc);
  });
  place_at(8s, kPicc);
  const auto events = run_until(12s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), MonitorEvent{CardPresent{kPicc}});
  EXPECT_EQ(events.back(), MonitorEvent{CardPresent{kPicc}});
  EXPECT_NE(std::find(events.begin(), events.end(), MonitorEvent{CardAbsent{}}), events.end());
}

TEST_F(MonitorTest, NoContextAtStartEndsTheMonitorWithOneFailure) {
  sim->fail_next(sim::SimCall::kEstablishContext, pcsc::kNoService);
  std::atomic<bool> stop{false};
  auto [sender, receiver] = make_channel<MonitorEvent>();
  run_monitor(*sim, std::move(sender), stop);  // returns on its own
  EXPECT_EQ(receiver.try_recv().value, MonitorEvent{MonitorFailure{"PC/SC context: Service not available."}});
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::Disconnected);
}

TEST_P(MonitorModeTest, OddReaderNamesDoNotUpsetTheMonitor) {
  sim->remove_reader(kPicc);
  const std::string odd = std::string("PICC \x01\x7f") + std::string(400, 'z');
  sim->add_reader(odd);
  sim->add_reader("bad \xff utf8");  // skipped by the listing
  at(2s, [odd](sim::SimPcsc& s) { s.insert_card(odd, std::make_shared<vfob::VirtualFob>()); });
  at(2s, [](sim::SimPcsc& s) { s.insert_card("bad \xff utf8", std::make_shared<vfob::VirtualFob>()); });
  EXPECT_EQ(run_until(5s), (std::vector<MonitorEvent>{CardPresent{odd}}));
}

TEST(MonitorDescribe, EventsReadWell) {
  EXPECT_EQ(describe(CardPresent{"ACS PICC 0"}), "CardPresent(\"ACS PICC 0\")");
  EXPECT_EQ(describe(MonitorFailure{"x"}), "MonitorFailure(x)");
}

}  // namespace
}  // namespace vx::transport
