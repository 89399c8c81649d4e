// What the reader pacer counts and how long it makes a card take, in virtual time.
#include "reader_pacer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "virtual_pacing.hpp"

namespace vxbridge {
namespace {

using namespace std::chrono_literals;

// Answers every command with `answer` after `work` of virtual time.
class TimedCard final : public vfob::Card {
 public:
  TimedCard(VirtualPacing& time, std::chrono::microseconds work, std::vector<std::uint8_t> answer)
      : time_(time), work_(work), answer_(std::move(answer)) {}
  std::vector<std::uint8_t> atr() const override { return {0x3B, 0x80, 0x80, 0x01, 0x01}; }
  void power_on() override {}
  void power_off() override {}
  void reset() override {}
  std::vector<std::uint8_t> transmit(std::span<const std::uint8_t>) override {
    time_.advance(work_);
    return answer_;
  }

 private:
  VirtualPacing& time_;
  std::chrono::microseconds work_;
  std::vector<std::uint8_t> answer_;
};

const std::vector<std::uint8_t> kUidRead{0xFF, 0xCA, 0x00, 0x00, 0x00};
const std::vector<std::uint8_t> kUidAnswer{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x90, 0x00};

struct PaceCase {
  std::string name;
  bool paced;
  std::chrono::microseconds card_work;
  std::vector<VirtualPacing::Duration> sleeps;
};

class PacedCardTest : public testing::TestWithParam<PaceCase> {};

// A power-on (125 ms) and a UID read: 5 bytes out, 9 back, 6698 us modelled (see the reader
// model's tests). The card's own time is not slept again.
TEST_P(PacedCardTest, SleepsWhatTheCardHasNotTaken) {
  const auto& c = GetParam();
  VirtualPacing time;
  auto pacer = std::make_shared<ReaderPacer>(vfob::ReaderModel{}, c.paced, time.seam());
  PacedCard card(std::make_shared<TimedCard>(time, c.card_work, kUidAnswer), pacer);
  card.power_on();
  EXPECT_EQ(card.transmit(kUidRead), kUidAnswer);
  EXPECT_EQ(time.sleeps(), c.sleeps);
  EXPECT_EQ(stats_line(pacer->figures()), "ok exchanges=1 resets=1 bytes=14 modelled_us=131698");
}

INSTANTIATE_TEST_SUITE_P(Table, PacedCardTest,
                         testing::Values(PaceCase{"InstantCard", true, 0us, {125ms, 6698us}},
                                         PaceCase{"CardTakesPartOfIt", true, 1000us, {125ms, 5698us}},
                                         PaceCase{"CardTakesLongerThanTheReader", true, 10ms, {125ms}},
                                         PaceCase{"NotPacedOnlyCounts", false, 0us, {}}),
                         [](const testing::TestParamInfo<PaceCase>& row) { return row.param.name; });

TEST(PacedCardCountTest, CountsWhatAReaderPaysFor) {
  VirtualPacing time;
  vfob::ReaderModel model;
  model.reset_time = 50ms;
  auto pacer = std::make_shared<ReaderPacer>(model, true, time.seam());
  PacedCard mute(std::make_shared<TimedCard>(time, 0us, std::vector<std::uint8_t>{}), pacer);
  // ATR requests (pcscd's presence polls), power-off and a command left unanswered: nothing.
  EXPECT_EQ(mute.atr().size(), 5u);
  mute.power_off();
  EXPECT_TRUE(mute.transmit(kUidRead).empty());
  EXPECT_EQ(stats_line(pacer->figures()), "ok exchanges=0 resets=0 bytes=0 modelled_us=0");
  EXPECT_TRUE(time.sleeps().empty());
  // A warm reset and a power-on are one reset each, with the model's reset time.
  mute.reset();
  mute.power_on();
  EXPECT_EQ(time.sleeps(), (std::vector<VirtualPacing::Duration>{50ms, 50ms}));
  EXPECT_EQ(stats_line(pacer->figures()), "ok exchanges=0 resets=2 bytes=0 modelled_us=100000");
  pacer->clear();
  EXPECT_EQ(stats_line(pacer->figures()), "ok exchanges=0 resets=0 bytes=0 modelled_us=0");
}

}  // namespace
}  // namespace vxbridge
