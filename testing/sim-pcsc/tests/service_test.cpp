// The service going away: a restart kills every context and card handle; a stopped
// service answers kNoService until it is started again.
#include <functional>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace vx::sim::testing {
namespace {

TEST(SimService, RestartInvalidatesEveryContextAndCardHandle) {
  Station station;
  SimPcsc& sim = station.sim;
  const PcscContext old_context = station.context;
  const PcscCard old_card = station.handle;
  sim.restart_service();
  EXPECT_TRUE(sim.service_running());
  EXPECT_EQ(sim.open_contexts(), 0u);
  EXPECT_EQ(sim.open_cards(), 0u);

  struct Case {
    const char* name;
    std::function<PcscCode()> call;
  };
  const Case cases[] = {
      {"list_readers", [&] { std::uint32_t n = 0; return sim.list_readers(old_context, nullptr, n); }},
      {"connect", [&] { PcscCard c = 0; return connect(sim, old_context, c); }},
      {"get_status_change",
       [&] {
         std::vector<PcscReaderState> s = {{kReader, pcsc::kStateUnaware, 0}};
         return sim.get_status_change(old_context, 100, s);
       }},
      {"transmit", [&] { return station.send({0x00, 0xA4, 0x04, 0x00}); }},
      {"reconnect",
       [&] {
         std::uint32_t p = 0;
         return sim.reconnect(old_card, pcsc::kShareShared, pcsc::kProtocolT1, pcsc::kResetCardDisposition, p);
       }},
      {"get_attrib", [&] { std::uint32_t n = 0; return sim.get_attrib(old_card, pcsc::kAttrAtrString, nullptr, n); }},
      {"disconnect", [&] { return sim.disconnect(old_card, pcsc::kLeaveCard); }},
      {"release_context", [&] { return sim.release_context(old_context); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), pcsc::kInvalidHandle);
  }
  EXPECT_TRUE(station.card->received.empty());
  EXPECT_EQ(station.card->resets, 0);
  // The caller handed both back, so nothing counts as leaked.
  EXPECT_EQ(sim.unreleased_contexts(), 0u);
  EXPECT_EQ(sim.undisconnected_cards(), 0u);

  // A fresh context and connect reach the same card again.
  const PcscContext context = open_context(sim);
  PcscCard card = 0;
  ASSERT_EQ(connect(sim, context, card), pcsc::kSuccess);
  EXPECT_NE(card, old_card);
  EXPECT_EQ(sim.open_contexts(), 1u);
  EXPECT_EQ(sim.open_cards(), 1u);
}

TEST(SimService, StoppedServiceAnswersNoServiceUntilStarted) {
  Station station;
  SimPcsc& sim = station.sim;
  sim.stop_service();
  sim.schedule(2s, [](SimPcsc& s) { s.start_service(); });

  PcscContext context = 0;
  EXPECT_EQ(sim.establish_context(pcsc::kScopeUser, context), pcsc::kNoService);
  std::uint32_t length = 0;
  EXPECT_EQ(sim.list_readers(station.context, nullptr, length), pcsc::kNoService);
  EXPECT_EQ(station.send({0x00, 0xB0, 0x00, 0x00, 0x02}), pcsc::kNoService);

  sim.sleep_for(1999ms);
  EXPECT_FALSE(sim.service_running());
  sim.sleep_for(1ms);
  ASSERT_TRUE(sim.service_running());
  EXPECT_EQ(sim.list_readers(station.context, nullptr, length), pcsc::kInvalidHandle);
  EXPECT_EQ(sim.establish_context(pcsc::kScopeUser, context), pcsc::kSuccess);
  EXPECT_EQ(sim.sleeps(), (std::vector<SimPcsc::Duration>{1999ms, 1ms}));
  // The dead context and handle were never handed back: the strict counts say so.
  EXPECT_EQ(sim.unreleased_contexts(), 2u);
  EXPECT_EQ(sim.undisconnected_cards(), 1u);
}

}  // namespace
}  // namespace vx::sim::testing
