// Cards swapped on one thread while another transmits: every answer is one a real service
// could give, and the handle bookkeeping stays exact. Meant to run under the thread sanitizer too.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace vx::sim::testing {
namespace {

TEST(SimThreads, SwapsDuringTransmitsKeepAnswersAndHandlesConsistent) {
  Station station;
  SimPcsc& sim = station.sim;
  std::atomic<bool> done = false;
  std::thread swapper([&] {
    for (int i = 0; i < 300; ++i) {
      sim.remove_card(kReader);
      sim.insert_card(kReader, std::make_shared<FakeCard>());
    }
    done = true;
  });

  std::set<PcscCode> answers;
  bool connected = true;
  while (!done.load()) {
    if (!connected) {
      const PcscCode rv = connect(sim, station.context, station.handle);
      answers.insert(rv);
      connected = rv == pcsc::kSuccess;
      continue;
    }
    const PcscCode rv = station.send({0x00, 0xB0, 0x00, 0x00, 0x02});
    answers.insert(rv);
    if (rv != pcsc::kSuccess) {
      EXPECT_EQ(sim.disconnect(station.handle, pcsc::kLeaveCard), pcsc::kSuccess);
      connected = false;
    }
  }
  swapper.join();
  if (connected) {
    EXPECT_EQ(sim.disconnect(station.handle, pcsc::kLeaveCard), pcsc::kSuccess);
  }

  for (const PcscCode rv : answers) {
    EXPECT_TRUE(rv == pcsc::kSuccess || rv == pcsc::kRemovedCard || rv == pcsc::kNoSmartcard)
        << transport::pcsc_code_hex(rv);
  }
  EXPECT_EQ(sim.open_cards(), 0u);
  EXPECT_EQ(sim.undisconnected_cards(), 0u);
}

// A second handle's commands are refused while the first holds a transaction; its own
// begin_transaction waits for the holder and goes through once the holder lets go.
TEST(SimThreads, TransactionKeepsOtherHandlesOffTheCard) {
  Station station;
  SimPcsc& sim = station.sim;
  const PcscContext other_context = open_context(sim);
  PcscCard other = 0;
  ASSERT_EQ(connect(sim, other_context, other), pcsc::kSuccess);
  ASSERT_EQ(sim.begin_transaction(station.handle), pcsc::kSuccess);

  std::uint8_t receive[258];
  std::uint32_t length = sizeof receive;
  const std::uint8_t command[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
  EXPECT_EQ(sim.transmit(other, pcsc::kProtocolT1, command, sizeof command, receive, length),
            pcsc::kSharingViolation);

  std::atomic<bool> other_holds = false;
  std::thread waiter([&] {
    EXPECT_EQ(sim.begin_transaction(other), pcsc::kSuccess);
    other_holds = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(other_holds.load()) << "the second begin must wait for the holder";
  EXPECT_EQ(station.send({0x00, 0xB0, 0x00, 0x01, 0x02}), pcsc::kSuccess);
  EXPECT_EQ(sim.end_transaction(station.handle, pcsc::kLeaveCard), pcsc::kSuccess);
  waiter.join();
  EXPECT_TRUE(other_holds.load());
  EXPECT_EQ(station.send({0x00, 0xB0, 0x00, 0x02, 0x02}), pcsc::kSharingViolation);
  EXPECT_EQ(sim.command_cards(), std::vector<PcscCard>{station.handle});
  EXPECT_EQ(station.card->received.size(), 1u);

  // The holder's card lifted: the transaction goes with it.
  sim.remove_card(kReader);
  sim.insert_card(kReader, station.card);
  PcscCard fresh = 0;
  ASSERT_EQ(connect(sim, station.context, fresh), pcsc::kSuccess);
  EXPECT_EQ(sim.begin_transaction(fresh), pcsc::kSuccess);
  EXPECT_EQ(sim.end_transaction(fresh, pcsc::kLeaveCard), pcsc::kSuccess);
}

}  // namespace
}  // namespace vx::sim::testing
