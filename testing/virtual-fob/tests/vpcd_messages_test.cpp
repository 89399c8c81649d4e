#include "vpcd_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vfob/fob_config.hpp"
#include "vfob/hex.hpp"
#include "vfob/virtual_fob.hpp"

namespace vxbridge {
namespace {

using Bytes = std::vector<std::uint8_t>;
using OutcomeKind = VpcdOutcome::Kind;

struct MessageCase {
  std::string name;
  bool powered_before;
  Bytes payload;
  OutcomeKind kind;
  bool powered_after;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class VpcdMessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(VpcdMessageTest, DrivesTheCard) {
  const MessageCase& c = GetParam();
  vfob::VirtualFob fob;
  if (c.powered_before) fob.power_on();
  const VpcdOutcome outcome = serve_vpcd_message(fob, c.payload);
  EXPECT_EQ(outcome.kind, c.kind);
  EXPECT_EQ(fob.powered(), c.powered_after);
  if (c.kind != OutcomeKind::kReply) {
    EXPECT_TRUE(outcome.reply.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VpcdMessageTest,
    testing::Values(MessageCase{"power_on", false, {0x01}, OutcomeKind::kNothing, true},
                    MessageCase{"power_off", true, {0x00}, OutcomeKind::kNothing, false},
                    MessageCase{"reset_powers", false, {0x02}, OutcomeKind::kNothing, true},
                    MessageCase{"reset_powered", true, {0x02}, OutcomeKind::kNothing, true},
                    MessageCase{"get_atr_unpowered", false, {0x04}, OutcomeKind::kReply, false},
                    MessageCase{"unknown_code_03", true, {0x03}, OutcomeKind::kUnknownControl, true},
                    MessageCase{"unknown_code_ff", false, {0xFF}, OutcomeKind::kUnknownControl, false},
                    MessageCase{"apdu_powered", true, {0xFF, 0xCA, 0, 0, 0}, OutcomeKind::kReply, true},
                    MessageCase{"apdu_unpowered", false, {0xFF, 0xCA, 0, 0, 0}, OutcomeKind::kNoAnswer, false},
                    MessageCase{"two_bytes_is_apdu", true, {0x00, 0xA4}, OutcomeKind::kReply, true}),
    [](const auto& test) { return test.param.name; });

TEST(VpcdMessageTest, RepliesCarryAtrAndResponse) {
  vfob::VirtualFob fob;
  EXPECT_EQ(serve_vpcd_message(fob, Bytes{0x04}).reply, vfob::default_atr());
  fob.power_on();
  Bytes expected = vfob::default_uid();
  expected.insert(expected.end(), {0x90, 0x00});
  EXPECT_EQ(serve_vpcd_message(fob, Bytes{0xFF, 0xCA, 0, 0, 0}).reply, expected);
  EXPECT_EQ(serve_vpcd_message(fob, Bytes{0x00, 0xA4}).reply, (Bytes{0x67, 0x00}));
}

TEST(VpcdMessageTest, MuteCardGivesNoAnswer) {
  vfob::VirtualFob fob;
  fob.power_on();
  fob.on_command(vfob::mute_after(1));
  EXPECT_EQ(serve_vpcd_message(fob, Bytes{0xFF, 0xCA, 0, 0, 0}).kind, OutcomeKind::kReply);
  EXPECT_EQ(serve_vpcd_message(fob, Bytes{0xFF, 0xCA, 0, 0, 0}).kind, OutcomeKind::kNoAnswer);
}

}  // namespace
}  // namespace vxbridge
