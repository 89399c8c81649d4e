// Status-change waits: immediate answers, timeouts in virtual time, early wake-ups on
// scripted events, and the change counter that makes a card swap visible.
#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "vx/sim/reader_events.hpp"

namespace vx::sim::testing {
namespace {

// Keeps the condition flags and drops the change counter in the upper 16 bits, so an expectation
// needn't know how many events came before it.
constexpr std::uint32_t kLowBits = 0xFFFF;

// Member order matters here: `sim` is built first because the initializer of `context` calls into
// it, and the constructor body plugs in kReader only after the context is open. The clock is
// virtual, so tests can compare times exactly.
class StatusChangeTest : public ::testing::Test {
 protected:
  StatusChangeTest() { sim.add_reader(kReader); }

  // One wait on kReader (plus any extra entries), starting from `current`.
  PcscCode wait(std::uint32_t current, std::uint32_t timeout_ms = 100) {
    // The whole list is replaced on each wait, so event() and seen() describe the latest one only.
    // Both read the front entry, so a wait has to come before them.
    states = {PcscReaderState{kReader, current, 0}};
    return sim.get_status_change(context, timeout_ms, states);
  }
  std::uint32_t event() const { return states.front().event_state; }
  // The caller's next current state, as a monitor loop would pass it back.
  std::uint32_t seen() const { return event() & ~pcsc::kStateChanged; }

  SimPcsc sim;
  PcscContext context = open_context(sim);
  std::vector<PcscReaderState> states;
};

TEST_F(StatusChangeTest, UnawareCallerIsAnsweredAtOnce) {
  struct Case {
    const char* name;
    bool card;
    bool unplug;
    std::uint32_t expected;
  };
  // The unplugged row expects two flags together, unknown and unavailable; the other two rows
  // expect a single flag each.
  const Case cases[] = {
      {"empty reader", false, false, pcsc::kStateEmpty},
      {"card present", true, false, pcsc::kStatePresent},
      {"reader unplugged", false, true, pcsc::kStateUnknown | pcsc::kStateUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.card) sim.insert_card(kReader, std::make_shared<FakeCard>());
    if (c.unplug) sim.remove_reader(kReader);
    const auto before = sim.now();
    ASSERT_EQ(wait(pcsc::kStateUnaware), pcsc::kSuccess);
    EXPECT_EQ(event() & kLowBits, c.expected | pcsc::kStateChanged);
    EXPECT_EQ(sim.now(), before);
    // Replugging gives the next row an empty reader, whether this row left a card in it or had
    // already removed it.
    sim.remove_reader(kReader);
    sim.add_reader(kReader);
  }
}

TEST_F(StatusChangeTest, NoChangeTimesOutAfterTheFullTimeoutInVirtualTime) {
  ASSERT_EQ(wait(pcsc::kStateUnaware), pcsc::kSuccess);
  // seen() strips only kStateChanged, so the counter stays in the upper half and goes back to the
  // simulator with the next wait.
  const std::uint32_t first = seen();
  ASSERT_EQ(wait(first, 100), pcsc::kTimeout);
  EXPECT_EQ(sim.now(), 100ms);
  EXPECT_EQ(event(), first);  // same state, same counter, no kStateChanged
  // A zero timeout is a plain poll: it reports the timeout without moving the clock on from 100
  // ms.
  ASSERT_EQ(wait(first, 0), pcsc::kTimeout);
  EXPECT_EQ(sim.now(), 100ms);
}

TEST_F(StatusChangeTest, CardPlacedDuringAWaitEndsItAtThatInstant) {
  ASSERT_EQ(wait(pcsc::kStateUnaware), pcsc::kSuccess);
  bool unrelated_fired = false;
  sim.schedule(20ms, [&](SimPcsc&) { unrelated_fired = true; });  // changes nothing
  sim.schedule(40ms, [](SimPcsc& s) { s.insert_card(kReader, std::make_shared<FakeCard>()); });
  sim.schedule(500ms, [](SimPcsc& s) { s.remove_card(kReader); });

  // The action at 20 ms runs inside this wait but leaves the reader as it was, so the wait goes on
  // and ends at 40 ms, with 60 ms of its timeout unused.
  ASSERT_EQ(wait(seen(), 100), pcsc::kSuccess);
  EXPECT_TRUE(unrelated_fired);
  EXPECT_EQ(sim.now(), 40ms);
  EXPECT_EQ(event() & kLowBits, pcsc::kStatePresent | pcsc::kStateChanged);
  // Of the three scheduled actions, those at 20 and 40 ms have run; the removal at 500 ms is left.
  EXPECT_EQ(sim.pending_actions(), 1u);

  // Starting at 40 ms, the full 100 ms timeout ends at 140 ms.
  ASSERT_EQ(wait(seen(), 100), pcsc::kTimeout);  // the lift is due only at 500 ms
  EXPECT_EQ(sim.now(), 140ms);
}

TEST_F(StatusChangeTest, SwapBetweenTwoWaitsShowsThroughTheCounter) {
  sim.insert_card(kReader, std::make_shared<FakeCard>());
  ASSERT_EQ(wait(pcsc::kStateUnaware), pcsc::kSuccess);
  const std::uint32_t before = seen();
  sim.remove_card(kReader);
  sim.insert_card(kReader, std::make_shared<FakeCard>());

  // The swap is over before the wait starts, so the answer comes at once and the clock stays at 0.
  ASSERT_EQ(wait(before), pcsc::kSuccess);
  EXPECT_EQ(sim.now(), 0ms);
  EXPECT_EQ(event() & kLowBits, pcsc::kStatePresent | pcsc::kStateChanged);
  // The removal and the insertion count one step each: a counter of 1 before the swap would read 3
  // now.
  EXPECT_EQ((event() >> 16), (before >> 16) + 2);

  // A caller that keeps no counter cannot see the swap: present before, present now.
  ASSERT_EQ(wait(pcsc::kStatePresent), pcsc::kTimeout);
}

TEST_F(StatusChangeTest, UnpluggingTheReaderEndsTheWaitAndStaysReported) {
  ASSERT_EQ(wait(pcsc::kStateUnaware), pcsc::kSuccess);
  sim.schedule(30ms, [](SimPcsc& s) { s.remove_reader(kReader); });
  ASSERT_EQ(wait(seen()), pcsc::kSuccess);
  EXPECT_EQ(sim.now(), 30ms);
  // The whole word is compared, without kLowBits, so an unplugged reader must report a zero
  // counter as well.
  EXPECT_EQ(event(), pcsc::kStateUnknown | pcsc::kStateUnavailable | pcsc::kStateChanged);
  // Handing the unplugged state back counts as no change, so this wait runs its full 100 ms, from
  // 30 to 130 ms.
  ASSERT_EQ(wait(seen()), pcsc::kTimeout);
  EXPECT_EQ(sim.now(), 130ms);
}

TEST_F(StatusChangeTest, ReaderListNotificationWakesOnPlugAndUnplug) {
  std::vector<PcscReaderState> pnp = {PcscReaderState{std::string(kPnpNotification), pcsc::kStateUnaware, 0}};
  ASSERT_EQ(sim.get_status_change(context, 100, pnp), pcsc::kSuccess);
  sim.schedule(170ms, [](SimPcsc& s) { s.add_reader("second"); });
  sim.schedule(250ms, [](SimPcsc& s) { s.remove_reader("second"); });
  for (const auto at : {170ms, 250ms}) {
    // Each round starts from the state last reported; otherwise the second wait would be compared
    // with the reader list as it was before "second" was plugged in.
    pnp.front().current_state = pnp.front().event_state & ~pcsc::kStateChanged;
    ASSERT_EQ(sim.get_status_change(context, 1000, pnp), pcsc::kSuccess);
    EXPECT_EQ(sim.now(), at);
    EXPECT_NE(pnp.front().event_state & pcsc::kStateChanged, 0u);
  }
}

TEST_F(StatusChangeTest, ServiceStoppedDuringAWaitCutsItOff) {
  ASSERT_EQ(wait(pcsc::kStateUnaware), pcsc::kSuccess);
  sim.schedule(50ms, [](SimPcsc& s) { s.stop_service(); });
  EXPECT_EQ(wait(seen()), pcsc::kNoService);
  EXPECT_EQ(sim.now(), 50ms);
}

// A cancel ends the wait running on its context at that instant, endless or not; a cancel
// while no wait runs is forgotten, as the service forgets it.
TEST_F(StatusChangeTest, CancelEndsTheRunningWaitOnly) {
  ASSERT_EQ(wait(pcsc::kStateUnaware), pcsc::kSuccess);
  EXPECT_EQ(sim.cancel(context), pcsc::kSuccess);
  // This timeout moves the clock to 100 ms, so the first round below cancels at 130 ms and the
  // second at 170 ms.
  ASSERT_EQ(wait(seen(), 100), pcsc::kTimeout) << "the earlier cancel is not kept";
  for (const std::uint32_t timeout : {std::uint32_t{1000}, kInfiniteTimeout}) {
    SCOPED_TRACE(timeout);
    const auto cancel_at = sim.now() + 30ms;
    sim.schedule(cancel_at, [this](SimPcsc& s) { EXPECT_EQ(s.cancel(context), pcsc::kSuccess); });
    // The card comes 10 ms after the cancel, so even the endless wait would end if the cancel had
    // no effect, and the checks would fail instead of hanging.
    sim.schedule(cancel_at + 10ms, [](SimPcsc& s) { s.insert_card(kReader, std::make_shared<FakeCard>()); });
    EXPECT_EQ(wait(seen(), timeout), pcsc::kCancelled);
    EXPECT_EQ(sim.now(), cancel_at);
    // Lets the pending insertion happen before the card is taken out again. The unaware wait that
    // follows refreshes `states`, so seen() carries the current counter into the next round.
    sim.run_until(cancel_at + 10ms);
    sim.remove_card(kReader);
    ASSERT_EQ(wait(pcsc::kStateUnaware), pcsc::kSuccess);
  }
  EXPECT_EQ(sim.cancel(0xDEAD), pcsc::kInvalidHandle);
}

// Zero has to be skipped because a state with a zero upper half is read as carrying no counter, as
// the next test shows. After 0xFFFF the next value is therefore 1.
TEST(ReaderEvents, CounterSkipsZeroWhenItWraps) {
  EXPECT_EQ(next_counter(1), 2);
  EXPECT_EQ(next_counter(0xFFFF), 1);
}

TEST(ReaderEvents, OnlyTheConditionAndACarriedCounterDecideAChange) {
  const std::uint32_t present = reader_event_state({true, true, 7});
  EXPECT_EQ(present, (7u << 16) | pcsc::kStatePresent);
  // kStateChanged and kStateInUse on the caller's side are ignored: the condition and the counter
  // 7 match, so nothing differs.
  EXPECT_FALSE(reader_state_differs(present | pcsc::kStateChanged | pcsc::kStateInUse, present));
  EXPECT_FALSE(reader_state_differs(pcsc::kStatePresent, present));
  // Both sides say present, but the caller carries counter 6 against 7, which alone makes a
  // difference.
  EXPECT_TRUE(reader_state_differs((6u << 16) | pcsc::kStatePresent, present));
  EXPECT_TRUE(reader_state_differs(pcsc::kStateEmpty, present));
  EXPECT_TRUE(reader_state_differs(pcsc::kStateUnaware, present));
  // A default-built reader state is no news to a caller that already holds kStateUnknown.
  EXPECT_FALSE(reader_state_differs(pcsc::kStateUnknown, reader_event_state({})));
}

}  // namespace
}  // namespace vx::sim::testing
