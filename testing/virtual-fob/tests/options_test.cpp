/*
 * Checks how the bridge's command line becomes one of three results: options to run with, a
 * request to send over a control socket, or a request for help. parse_command_line() returns that
 * result as a variant, or an error text when an argument is wrong. The tests first assert success,
 * then take out the alternative they expect; the table at the end holds the lines that must be
 * refused.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vfob/fob_config.hpp"

namespace vxbridge {
namespace {

// Takes a vector so that the tests can pass a braced list. The views point at string literals,
// which outlive the call.
std::expected<CommandLine, std::string> parse(std::vector<std::string_view> args) {
  return parse_command_line(args);
}

TEST(OptionsTest, Defaults) {
  const auto line = parse({});
  ASSERT_TRUE(line);
  // std::get() throws if the result holds another alternative, so an empty command line must mean
  // running the bridge.
  const auto& options = std::get<BridgeOptions>(*line);
  EXPECT_EQ(options.host, "127.0.0.1");
  EXPECT_EQ(options.port, 35963);
  EXPECT_EQ(options.uid, vfob::default_uid());
  EXPECT_TRUE(options.start_placed);
  EXPECT_TRUE(options.control_path.empty());
  EXPECT_FALSE(options.verbose);
  EXPECT_EQ(options.swap_gap, kDefaultSwapGap);
  EXPECT_EQ(options.max_message, 65535u);
  EXPECT_EQ(options.setup, vfob::FobSetup::kDefault);
  EXPECT_EQ(options.sleep_value, 0);
  EXPECT_FALSE(options.reader_paced);  // a real reader's speed only when asked for
}

// Each figure of the reader model differs from the others, so values stored in the wrong field
// would show.
TEST(OptionsTest, ReaderModel) {
  const auto paced = parse({"--reader-model", "--reader-model-overhead-ms", "2", "--reader-model-reset-ms", "80",
                            "--reader-model-frame-size", "64"});
  ASSERT_TRUE(paced) << paced.error();
  const auto& options = std::get<BridgeOptions>(*paced);
  EXPECT_TRUE(options.reader_paced);
  EXPECT_EQ(options.reader_model.exchange_overhead, std::chrono::milliseconds(2));
  EXPECT_EQ(options.reader_model.reset_time, std::chrono::milliseconds(80));
  EXPECT_EQ(options.reader_model.frame_size, 64);
  // The figures can be tuned without pacing.
  const auto counted = parse({"--reader-model-reset-ms", "0"});
  // A reset time of 0 is a valid figure, not an error, and setting it does not switch the pacing
  // on.
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_FALSE(std::get<BridgeOptions>(*counted).reader_paced);
  EXPECT_EQ(std::get<BridgeOptions>(*counted).reader_model.reset_time, std::chrono::milliseconds(0));
}

// Gives values that differ from the defaults, so an option that is parsed but not stored fails the
// comparison.
TEST(OptionsTest, EveryOption) {
  const auto line = parse({"--port", "35964", "--host", "::1", "--uid", "08123456", "--absent",
                           "--control", "/tmp/x.sock", "--verbose", "--swap-gap-ms", "250",
                           "--max-message", "300", "--setup", "short-init-update",
                           "--sleep-value", "0bB8"});
  // Asserted before the dereference; on failure the parser's own message is printed.
  ASSERT_TRUE(line) << line.error();
  const auto& options = std::get<BridgeOptions>(*line);
  EXPECT_EQ(options.port, 35964);
  EXPECT_EQ(options.host, "::1");
  EXPECT_EQ(options.uid, (std::vector<std::uint8_t>{0x08, 0x12, 0x34, 0x56}));
  EXPECT_FALSE(options.start_placed);
  EXPECT_EQ(options.control_path, "/tmp/x.sock");
  EXPECT_TRUE(options.verbose);
  EXPECT_EQ(options.swap_gap.count(), 250);
  EXPECT_EQ(options.max_message, 300u);
  EXPECT_EQ(options.setup, vfob::FobSetup::kShortInitUpdate);
  // The sleep value is read as four hex digits in either case: 0bB8 is 0x0BB8, or 3000.
  EXPECT_EQ(options.sleep_value, 0x0BB8);
}

// --send takes the socket path; the words after it are joined with single spaces into one command
// line.
TEST(OptionsTest, SendJoinsTheCommandWords) {
  const auto line = parse({"--send", "/run/x.sock", "place", "04A1B2C3"});
  ASSERT_TRUE(line);
  const auto& send = std::get<SendRequest>(*line);
  EXPECT_EQ(send.socket_path, "/run/x.sock");
  EXPECT_EQ(send.line, "place 04A1B2C3");
  // A request for help wins even after a valid option.
  EXPECT_TRUE(std::holds_alternative<HelpRequest>(*parse({"--port", "1", "--help"})));
}

class BadOptionsTest : public testing::TestWithParam<std::vector<std::string_view>> {};

// Only the refusal is checked, not the wording of the error.
TEST_P(BadOptionsTest, Rejected) { EXPECT_FALSE(parse(GetParam())); }

// Many rows sit just outside a limit: port 0 and 65536, a swap gap of 60001, frame sizes 15 and
// 4097, an overhead of 1001. Others give a number with trailing letters or a fraction, leave out a
// value, or use a UID of two bytes. The sleep value must have exactly four digits, so three and
// six both fail. --reader-model takes no value, which makes "106k" a stray word like "extra".
INSTANTIATE_TEST_SUITE_P(
    Table, BadOptionsTest,
    testing::Values(std::vector<std::string_view>{"--port"},
                    std::vector<std::string_view>{"--port", "0"},
                    std::vector<std::string_view>{"--port", "65536"},
                    std::vector<std::string_view>{"--port", "12ab"},
                    std::vector<std::string_view>{"--uid", "0411"},
                    std::vector<std::string_view>{"--uid", "nothex"},
                    std::vector<std::string_view>{"--host", ""},
                    std::vector<std::string_view>{"--control", ""},
                    std::vector<std::string_view>{"--swap-gap-ms", "-5"},
                    std::vector<std::string_view>{"--swap-gap-ms", "60001"},
                    std::vector<std::string_view>{"--swap-gap-ms", "0.5"},
                    std::vector<std::string_view>{"--max-message", "4"},
                    std::vector<std::string_view>{"--max-message", "65536"},
                    std::vector<std::string_view>{"--send", "/tmp/x.sock"},
                    std::vector<std::string_view>{"--frobnicate"},
                    std::vector<std::string_view>{"--setup", "emv"},
                    std::vector<std::string_view>{"--setup"},
                    std::vector<std::string_view>{"--sleep-value", "0BB"},
                    std::vector<std::string_view>{"--sleep-value", "000BB8"},
                    std::vector<std::string_view>{"--reader-model-frame-size", "15"},
                    std::vector<std::string_view>{"--reader-model-frame-size", "4097"},
                    std::vector<std::string_view>{"--reader-model-overhead-ms", "1001"},
                    std::vector<std::string_view>{"--reader-model-reset-ms", "-1"},
                    std::vector<std::string_view>{"--reader-model-reset-ms"},
                    std::vector<std::string_view>{"--reader-model", "106k"},
                    std::vector<std::string_view>{"extra"}));

}  // namespace
}  // namespace vxbridge
