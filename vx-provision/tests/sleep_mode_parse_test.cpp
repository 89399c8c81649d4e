/*
 * Checks the two ends of the sleep-mode exchange without a card: reading a GET CONFIG answer and
 * the exact bytes of both commands.
 */
#include <gtest/gtest.h>

#include "vx/base/hex.hpp"
#include "vx/provision/sleep_mode.hpp"

namespace vx::provision {
namespace {

// The checks run in the order length, template, then tag and inner length. The nine-byte case
// begins like the valid one, so only its size can fail it.
TEST(ParseConfigResponse, FirstFailingCheckWins) {
  struct Case {
    const char* data;
    std::expected<std::uint16_t, std::string> result;
  };
  const Case cases[] = {
      {"fe05df2b021234", 0x1234},
      {"fe05df2b02123400ff", std::unexpected(std::string("config response must be 7 bytes, got 9"))},
      {"", std::unexpected(std::string("config response must be 7 bytes, got 0"))},
      {"fe06df2b021234", std::unexpected(std::string("unexpected config response template FE 06"))},
      {"fe05df2c021234", std::unexpected(std::string("unexpected config response TLV DF2C len=2"))},
      {"fe05df2b101234", std::unexpected(std::string("unexpected config response TLV DF2B len=16"))},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_config_response(*hex::decode(c.data)), c.result) << c.data;
}

TEST(SleepCommands, Framing) {
  EXPECT_EQ(hex::encode(*transport::encode(get_config_command())), "80ca00fe05df2b0210c800");
  // The value is the last two bytes, big-endian: 0x0002 ends the command as 00 02.
  EXPECT_EQ(hex::encode(*transport::encode(set_config_command(0x0002))), "80e2880008df2b0510c8020002");
}

}  // namespace
}  // namespace vx::provision
