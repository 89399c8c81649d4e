/*
 * Checks how control lines become commands: LineSplitter cuts lines out of text that arrives in
 * pieces, and parse_control_command turns one line into a command or an error text. Tables of
 * lines drive the parser, one for commands that must parse, one for the timing words of swap, and
 * two for lines that must be refused with a telling message. The splitter is tested by itself,
 * with short limits so that its overflow flag is easy to reach.
 */
#include "control_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vxbridge {
namespace {

using CommandKind = ControlCommand::Kind;
using Bytes = std::vector<std::uint8_t>;

// The defaults are expectations too: a case that names only its kind also demands that UID, count,
// status word and set-up were left unset.
struct GoodCase {
  std::string line;
  CommandKind kind;
  std::optional<Bytes> uid = std::nullopt;
  std::size_t count = 0;
  std::uint16_t sw = 0;
  std::optional<vfob::FobSetup> setup = std::nullopt;
};

class ParseGoodTest : public testing::TestWithParam<GoodCase> {};

TEST_P(ParseGoodTest, Parses) {
  const auto command = parse_control_command(GetParam().line);
  // Stops the test on a refused line, since the checks below read through the result; the parser's
  // own message is printed.
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->kind, GetParam().kind);
  EXPECT_EQ(command->uid, GetParam().uid);
  EXPECT_EQ(command->count, GetParam().count);
  EXPECT_EQ(command->sw, GetParam().sw);
  EXPECT_EQ(command->setup, GetParam().setup);
}

// Spaces, tabs and a trailing carriage return around words are ignored, and a UID may be in lower
// case or have colons between its bytes. A UID and a set-up may come in either order. The status
// word is read as hex but the count as decimal: "fail-at 3 6985" gives 3 and 0x6985, "mute-after
// 12" gives twelve.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseGoodTest,
    testing::Values(GoodCase{"place", CommandKind::kPlace},
                    GoodCase{"place 04a1b2c3d4e5f6", CommandKind::kPlace,
                             Bytes{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
                    GoodCase{"  place\t08:12:34:56 \r", CommandKind::kPlace, Bytes{0x08, 0x12, 0x34, 0x56}},
                    GoodCase{"lift", CommandKind::kLift}, GoodCase{"swap", CommandKind::kSwap},
                    GoodCase{"swap 04112233445566778899", CommandKind::kSwap,
                             Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}},
                    GoodCase{"status", CommandKind::kStatus}, GoodCase{"quit\r", CommandKind::kQuit},
                    GoodCase{"fail-at 3 6985", CommandKind::kFailAt, std::nullopt, 3, 0x6985},
                    GoodCase{"mute-after 12", CommandKind::kMuteAfter, std::nullopt, 12},
                    GoodCase{"slow 40", CommandKind::kSlow, std::nullopt, 40},
                    GoodCase{"clear-faults", CommandKind::kClearFaults}, GoodCase{"put-back", CommandKind::kPutBack},
                    GoodCase{"stats", CommandKind::kStats}, GoodCase{"clear-stats\r", CommandKind::kClearStats},
                    GoodCase{"place payment-card", CommandKind::kPlace, std::nullopt, 0, 0,
                             vfob::FobSetup::kPaymentCard},
                    GoodCase{"place 08123456 NoProfile", CommandKind::kPlace, Bytes{0x08, 0x12, 0x34, 0x56},
                             0, 0, vfob::FobSetup::kNoProfile},
                    GoodCase{"swap keys-differ 08123456", CommandKind::kSwap, Bytes{0x08, 0x12, 0x34, 0x56},
                             0, 0, vfob::FobSetup::kKeysDiffer},
                    GoodCase{"place fresh-chip", CommandKind::kPlace, std::nullopt, 0, 0,
                             vfob::FobSetup::kFreshChip},
                    GoodCase{"swap 08123456 wrong-signature", CommandKind::kSwap,
                             Bytes{0x08, 0x12, 0x34, 0x56}, 0, 0, vfob::FobSetup::kWrongSignature},
                    GoodCase{"swap no-device-cert", CommandKind::kSwap, std::nullopt, 0, 0,
                             vfob::FobSetup::kNoDeviceCert}));

struct BadCommandCase {
  std::string line;
  // A fragment that must occur in the message, so the wording around it may change freely.
  std::string error_text;
};

class ParseBadTest : public testing::TestWithParam<BadCommandCase> {};

TEST_P(ParseBadTest, ExplainsTheProblem) {
  const auto command = parse_control_command(GetParam().line);
  ASSERT_FALSE(command);
  EXPECT_NE(command.error().find(GetParam().error_text), std::string::npos) << command.error();
}

// Command words are case-sensitive, so PLACE is unknown. Counts start at 1, and a status word has
// exactly four hex digits: 698 and 698500 both fail. In "place 0411223344556 6" the first word has
// 13 digits, an odd number, and the message quotes just that word. A third word after a UID and a
// set-up is a wrong number of words, whereas two words of the same sort get a message of their
// own.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseBadTest,
    testing::Values(BadCommandCase{"", "empty"}, BadCommandCase{"  \t", "empty"},
                    BadCommandCase{"jump", "unknown command 'jump'"}, BadCommandCase{"PLACE", "unknown"},
                    BadCommandCase{"place 0411", "4, 7 or 10"}, BadCommandCase{"place 04zz2233", "not hex"},
                    BadCommandCase{"place 0411223344556 6", "bad UID '0411223344556'"},
                    BadCommandCase{"place 08123456 default 00", "wrong number"},
                    BadCommandCase{"place default no-profile", "two set-ups"},
                    BadCommandCase{"swap 08123456 08123457", "two UIDs"},
                    BadCommandCase{"place emv", "nor the name of a set-up"},
                    BadCommandCase{"lift now", "wrong number"}, BadCommandCase{"status x", "wrong number"},
                    BadCommandCase{"fail-at 3", "wrong number"}, BadCommandCase{"fail-at 0 6985", ">= 1"},
                    BadCommandCase{"fail-at x 6985", "bad count"}, BadCommandCase{"fail-at 2 698", "status word"},
                    BadCommandCase{"fail-at 2 698500", "status word"}, BadCommandCase{"mute-after -1", "bad count"},
                    BadCommandCase{"mute-after", "wrong number"}, BadCommandCase{"stats reset", "wrong number"},
                    BadCommandCase{"clear-stats now", "wrong number"}));

// The timing words of swap: the gap, the lift delay, the lift at a command.
struct SwapTimingCase {
  std::string line;
  // Empty means the word was not given, which is different from a given 0; "swap gap 0" must yield
  // a gap of zero.
  std::optional<int> gap_ms = std::nullopt;
  std::optional<int> after_ms = std::nullopt;
  std::optional<std::size_t> at_apdu = std::nullopt;
  std::optional<Bytes> uid = std::nullopt;
  std::optional<vfob::FobSetup> setup = std::nullopt;
};

class SwapTimingTest : public testing::TestWithParam<SwapTimingCase> {};

// Lets the table hold plain integers while the comparison uses the parser's type, and keeps an
// absent value absent instead of turning it into 0 ms.
std::optional<std::chrono::milliseconds> ms(std::optional<int> value) {
  if (!value) return std::nullopt;
  return std::chrono::milliseconds(*value);
}

// Every field is compared in each case, so a number stored under the wrong timing word shows up
// twice: missing in one field, unexpected in another.
TEST_P(SwapTimingTest, Parses) {
  const auto& want = GetParam();
  const auto command = parse_control_command(want.line);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->kind, CommandKind::kSwap);
  EXPECT_EQ(command->gap, ms(want.gap_ms));
  EXPECT_EQ(command->lift_after, ms(want.after_ms));
  EXPECT_EQ(command->lift_at_apdu, want.at_apdu);
  EXPECT_EQ(command->uid, want.uid);
  EXPECT_EQ(command->setup, want.setup);
}

// Values stand in the order gap, after, at-apdu, whatever the order in the line: "swap after 1250
// gap 500" expects 500, 1250. Timing words may stand before, between or after the UID and the
// set-up. Both ends of the gap range, 0 and 60000, are accepted, and leading zeros don't make a
// number octal: 007 is 7.
INSTANTIATE_TEST_SUITE_P(
    Table, SwapTimingTest,
    testing::Values(SwapTimingCase{"swap"}, SwapTimingCase{"swap gap 0", 0},
                    SwapTimingCase{"swap gap 60000", 60000}, SwapTimingCase{"swap after 0", std::nullopt, 0},
                    SwapTimingCase{"swap after 1250 gap 500", 500, 1250},
                    SwapTimingCase{"swap at-apdu 1", std::nullopt, std::nullopt, 1},
                    SwapTimingCase{"swap\tat-apdu 17 gap 450\r", 450, std::nullopt, 17},
                    SwapTimingCase{"swap 04a1b2c3d40001 default gap 700 after 300", 700, 300, std::nullopt,
                                   Bytes{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x01}, vfob::FobSetup::kDefault},
                    SwapTimingCase{"swap gap 0 keys-differ at-apdu 3 08123456", 0, std::nullopt, 3,
                                   Bytes{0x08, 0x12, 0x34, 0x56}, vfob::FobSetup::kKeysDiffer},
                    SwapTimingCase{"swap after 007", std::nullopt, 7}));

// A second table for the same suite, which googletest allows under a different prefix. The word
// after a timing word is always taken as its value, so "swap gap gap 5" complains of the value
// 'gap', not of a repetition. Repeating a word is refused even with equal values, as in "after 5
// after 5". Timing pairs don't count towards the number of other words: "gap 5 08123456 default
// 00" still has one word too many.
INSTANTIATE_TEST_SUITE_P(
    SwapTiming, ParseBadTest,
    testing::Values(BadCommandCase{"swap gap", "'gap' needs a number"}, BadCommandCase{"swap 08123456 after", "'after' needs"},
                    BadCommandCase{"swap at-apdu", "'at-apdu' needs"}, BadCommandCase{"swap gap x", "bad gap 'x'"},
                    BadCommandCase{"swap gap -1", "from 0 to 60000"}, BadCommandCase{"swap gap 60001", "from 0 to 60000"},
                    BadCommandCase{"swap gap 1.5", "bad gap"}, BadCommandCase{"swap gap 99999999999999999999", "bad gap"},
                    BadCommandCase{"swap after 12ms", "bad after '12ms'"}, BadCommandCase{"swap after +5", "bad after"},
                    BadCommandCase{"swap at-apdu 0", ">= 1"}, BadCommandCase{"swap at-apdu -2", "bad count"},
                    BadCommandCase{"swap at-apdu 2x", "bad count"}, BadCommandCase{"swap gap 5 gap 6", "'gap' given twice"},
                    BadCommandCase{"swap after 5 after 5", "'after' given twice"},
                    BadCommandCase{"swap at-apdu 1 at-apdu 2", "'at-apdu' given twice"},
                    BadCommandCase{"swap after 100 at-apdu 2", "exclude each other"},
                    BadCommandCase{"swap gap gap 5", "bad gap 'gap'"},
                    BadCommandCase{"swap 08123456 default 00", "wrong number"},
                    BadCommandCase{"swap gap 5 08123456 default 00", "wrong number"},
                    BadCommandCase{"place gap 500", "for swap only"}, BadCommandCase{"place 08123456 after 5", "for swap only"}));

TEST(LineSplitterTest, SplitsAcrossFeeds) {
  LineSplitter lines(16);
  lines.feed("sta");
  // A line is handed out only once its newline has arrived; until then the piece is kept and
  // joined with the next feed.
  EXPECT_FALSE(lines.next());
  lines.feed("tus\nlift\npla");
  // One feed completed two lines; they come out one per call, in order and without the newline.
  EXPECT_EQ(lines.next(), "status");
  EXPECT_EQ(lines.next(), "lift");
  EXPECT_FALSE(lines.next());
  EXPECT_FALSE(lines.overflowed());
  // Returns the unterminated tail and clears it, so a second call yields an empty string.
  EXPECT_EQ(lines.take_rest(), "pla");
  EXPECT_EQ(lines.take_rest(), "");
}

TEST(LineSplitterTest, FlagsOverlongLines) {
  LineSplitter lines(4);
  // The limit counts a line without its newline: abcd has exactly four bytes and passes, abcde has
  // five.
  lines.feed("abcd\nabcde");
  EXPECT_EQ(lines.next(), "abcd");
  EXPECT_TRUE(lines.overflowed());  // unterminated, already too long
  LineSplitter terminated(4);
  terminated.feed("abcdef\nx\n");
  EXPECT_TRUE(terminated.overflowed());
  // After an overlong line nothing more is handed out, not even the complete and short line x
  // behind it.
  EXPECT_FALSE(terminated.next());
  LineSplitter many(4);
  // Twelve bytes are waiting here, three times the limit, because the limit holds for each line
  // and not for the buffer.
  many.feed("ab\ncd\nef\ngh\n");  // more than 4 bytes buffered, every line short
  EXPECT_FALSE(many.overflowed());
}

}  // namespace
}  // namespace vxbridge
