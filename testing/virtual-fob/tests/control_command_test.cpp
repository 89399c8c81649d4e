#include "control_command.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vxbridge {
namespace {

using Kind = ControlCommand::Kind;
using Bytes = std::vector<std::uint8_t>;

struct GoodCase {
  std::string line;
  Kind kind;
  std::optional<Bytes> uid = std::nullopt;
  std::size_t count = 0;
  std::uint16_t sw = 0;
  std::optional<vfob::FobSetup> setup = std::nullopt;
};

class ParseGoodTest : public testing::TestWithParam<GoodCase> {};

TEST_P(ParseGoodTest, Parses) {
  const auto command = parse_control_command(GetParam().line);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->kind, GetParam().kind);
  EXPECT_EQ(command->uid, GetParam().uid);
  EXPECT_EQ(command->count, GetParam().count);
  EXPECT_EQ(command->sw, GetParam().sw);
  EXPECT_EQ(command->setup, GetParam().setup);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseGoodTest,
    testing::Values(GoodCase{"place", Kind::kPlace},
                    GoodCase{"place 04a1b2c3d4e5f6", Kind::kPlace,
                             Bytes{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
                    GoodCase{"  place\t08:12:34:56 \r", Kind::kPlace, Bytes{0x08, 0x12, 0x34, 0x56}},
                    GoodCase{"lift", Kind::kLift}, GoodCase{"swap", Kind::kSwap},
                    GoodCase{"swap 04112233445566778899", Kind::kSwap,
                             Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}},
                    GoodCase{"status", Kind::kStatus}, GoodCase{"quit\r", Kind::kQuit},
                    GoodCase{"fail-at 3 6985", Kind::kFailAt, std::nullopt, 3, 0x6985},
                    GoodCase{"mute-after 12", Kind::kMuteAfter, std::nullopt, 12},
                    GoodCase{"slow 40", Kind::kSlow, std::nullopt, 40},
                    GoodCase{"clear-faults", Kind::kClearFaults}, GoodCase{"put-back", Kind::kPutBack},
                    GoodCase{"place payment-card", Kind::kPlace, std::nullopt, 0, 0,
                             vfob::FobSetup::kPaymentCard},
                    GoodCase{"place 08123456 NoProfile", Kind::kPlace, Bytes{0x08, 0x12, 0x34, 0x56},
                             0, 0, vfob::FobSetup::kNoProfile},
                    GoodCase{"swap keys-differ 08123456", Kind::kSwap, Bytes{0x08, 0x12, 0x34, 0x56},
                             0, 0, vfob::FobSetup::kKeysDiffer},
                    GoodCase{"place fresh-chip", Kind::kPlace, std::nullopt, 0, 0,
                             vfob::FobSetup::kFreshChip},
                    GoodCase{"swap 08123456 wrong-signature", Kind::kSwap,
                             Bytes{0x08, 0x12, 0x34, 0x56}, 0, 0, vfob::FobSetup::kWrongSignature},
                    GoodCase{"swap no-device-cert", Kind::kSwap, std::nullopt, 0, 0,
                             vfob::FobSetup::kNoDeviceCert}));

struct BadCase {
  std::string line;
  std::string error_text;
};

class ParseBadTest : public testing::TestWithParam<BadCase> {};

TEST_P(ParseBadTest, ExplainsTheProblem) {
  const auto command = parse_control_command(GetParam().line);
  ASSERT_FALSE(command);
  EXPECT_NE(command.error().find(GetParam().error_text), std::string::npos) << command.error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseBadTest,
    testing::Values(BadCase{"", "empty"}, BadCase{"  \t", "empty"},
                    BadCase{"jump", "unknown command 'jump'"}, BadCase{"PLACE", "unknown"},
                    BadCase{"place 0411", "4, 7 or 10"}, BadCase{"place 04zz2233", "not hex"},
                    BadCase{"place 0411223344556 6", "bad UID '0411223344556'"},
                    BadCase{"place 08123456 default 00", "wrong number"},
                    BadCase{"place default no-profile", "two set-ups"},
                    BadCase{"swap 08123456 08123457", "two UIDs"},
                    BadCase{"place emv", "nor the name of a set-up"},
                    BadCase{"lift now", "wrong number"}, BadCase{"status x", "wrong number"},
                    BadCase{"fail-at 3", "wrong number"}, BadCase{"fail-at 0 6985", ">= 1"},
                    BadCase{"fail-at x 6985", "bad count"}, BadCase{"fail-at 2 698", "status word"},
                    BadCase{"fail-at 2 698500", "status word"}, BadCase{"mute-after -1", "bad count"},
                    BadCase{"mute-after", "wrong number"}));

TEST(LineSplitterTest, SplitsAcrossFeeds) {
  LineSplitter lines(16);
  lines.feed("sta");
  EXPECT_FALSE(lines.next());
  lines.feed("tus\nlift\npla");
  EXPECT_EQ(lines.next(), "status");
  EXPECT_EQ(lines.next(), "lift");
  EXPECT_FALSE(lines.next());
  EXPECT_FALSE(lines.overflowed());
  EXPECT_EQ(lines.take_rest(), "pla");
  EXPECT_EQ(lines.take_rest(), "");
}

TEST(LineSplitterTest, FlagsOverlongLines) {
  LineSplitter lines(4);
  lines.feed("abcd\nabcde");
  EXPECT_EQ(lines.next(), "abcd");
  EXPECT_TRUE(lines.overflowed());  // unterminated, already too long
  LineSplitter terminated(4);
  terminated.feed("abcdef\nx\n");
  EXPECT_TRUE(terminated.overflowed());
  EXPECT_FALSE(terminated.next());
  LineSplitter many(4);
  many.feed("ab\ncd\nef\ngh\n");  // more than 4 bytes buffered, every line short
  EXPECT_FALSE(many.overflowed());
}

}  // namespace
}  // namespace vxbridge
