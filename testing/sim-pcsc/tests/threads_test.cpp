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

}  // namespace
}  // namespace vx::sim::testing
