// The card's sleep-mode configuration item (10 C8): GET / SET CONFIG, plain on an
// authenticated card or wrapped in a session, and the policies that make it misbehave.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "fob_test_support.hpp"
#include "vfob/fob_setup.hpp"

namespace vfob::test {
namespace {

constexpr std::string_view kGetSleep = "80CA00FE05DF2B0210C800";
constexpr std::string_view kSetSleep0BB8 = "80E2880008DF2B0510C8020BB8";

struct SleepCase {
  std::string name;
  std::function<void(CardManagerConfig&)> policy;
  int level;  // of the session opened first; -1: none
  bool wrapped;
  std::string command;
  std::string answer;
  std::uint16_t value_after;
};

void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

class SleepConfigTest : public testing::TestWithParam<SleepCase> {};

// Every case starts from the value 1234 with the fob applet selected: the item is the card's,
// whichever application is selected.
TEST_P(SleepConfigTest, AnswersAndStores) {
  const SleepCase& c = GetParam();
  FobConfig config;
  CardManagerConfig& card_manager = config.card_manager.emplace();
  card_manager.sleep_value = 0x1234;
  if (c.policy) c.policy(card_manager);
  auto fob = powered(make_fob(FobSetup::kDefault, config));
  ASSERT_EQ(status_of(send(*fob, kSelectApplet)), "9000");
  std::optional<testing_host::TestHost> host;
  if (c.level >= 0) {
    host = open_session(*fob, static_cast<std::uint8_t>(c.level));
    ASSERT_TRUE(host);
  }
  const Bytes command = c.wrapped ? host->wrap(hex(c.command)) : hex(c.command);
  EXPECT_EQ(send(*fob, command), c.answer);
  const auto state = fob->card_manager_state().value();
  EXPECT_EQ(state.sleep_value, c.value_after);
  EXPECT_EQ(state.secure_session_open, c.level >= 0);  // no refusal here ends a session
}

const auto kSecureOnly = [](CardManagerConfig& c) { c.sleep_requires_secure_messaging = true; };

INSTANTIATE_TEST_SUITE_P(
    Table, SleepConfigTest,
    testing::Values(
        SleepCase{"get_unauthenticated", {}, -1, false, std::string(kGetSleep), "6982", 0x1234},
        SleepCase{"set_unauthenticated", {}, -1, false, std::string(kSetSleep0BB8), "6982",
                  0x1234},
        SleepCase{"get_plain_level_00", {}, 0x00, false, std::string(kGetSleep),
                  "FE05DF2B0212349000", 0x1234},
        SleepCase{"set_plain_level_00", {}, 0x00, false, std::string(kSetSleep0BB8), "9000",
                  0x0BB8},
        SleepCase{"get_plain_level_01", {}, 0x01, false, std::string(kGetSleep),
                  "FE05DF2B0212349000", 0x1234},
        SleepCase{"set_wrapped_level_01", {}, 0x01, true, std::string(kSetSleep0BB8), "9000",
                  0x0BB8},
        SleepCase{"get_wrapped_level_01", {}, 0x01, true, std::string(kGetSleep),
                  "FE05DF2B0212349000", 0x1234},
        SleepCase{"secure_only_get_plain", kSecureOnly, 0x00, false, std::string(kGetSleep),
                  "6982", 0x1234},
        SleepCase{"secure_only_set_plain", kSecureOnly, 0x01, false, std::string(kSetSleep0BB8),
                  "6982", 0x1234},
        SleepCase{"secure_only_set_wrapped", kSecureOnly, 0x01, true, std::string(kSetSleep0BB8),
                  "9000", 0x0BB8},
        SleepCase{"write_ignored", [](CardManagerConfig& c) { c.sleep_write_ignored = true; },
                  0x00, false, std::string(kSetSleep0BB8), "9000", 0x1234},
        SleepCase{"response_override",
                  [](CardManagerConfig& c) { c.sleep_config_response = hex("FE04DF2B0112"); },
                  0x00, false, std::string(kGetSleep), "FE04DF2B01129000", 0x1234},
        SleepCase{"get_le_too_short", {}, 0x00, false, "80CA00FE05DF2B0210C805", "6C07", 0x1234},
        SleepCase{"get_other_item", {}, 0x00, false, "80CA00FE05DF2B0210C900", "6A88", 0x1234},
        SleepCase{"get_item_cut", {}, 0x00, false, "80CA00FE04DF2B021000", "6A80", 0x1234},
        SleepCase{"set_other_item", {}, 0x00, false, "80E2880008DF2B0510C9020BB8", "6A88",
                  0x1234},
        SleepCase{"set_one_byte_value", {}, 0x00, false, "80E2880007DF2B0410C8010B", "6A80",
                  0x1234},
        SleepCase{"set_lengths_disagree", {}, 0x00, false, "80E2880008DF2B0610C8020BB8", "6A80",
                  0x1234},
        SleepCase{"set_p2_not_00", {}, 0x00, false, "80E2880108DF2B0510C8020BB8", "6A86",
                  0x1234}),
    [](const auto& test) { return test.param.name; });

TEST(SleepConfigStateTest, DefaultsToZeroSurvivesPowerAndSelectEndsTheAuthentication) {
  auto fob = powered(make_fob(FobSetup::kDefault));
  ASSERT_TRUE(open_session(*fob, 0x00));
  EXPECT_EQ(send(*fob, kGetSleep), "FE05DF2B0200009000");
  EXPECT_EQ(send(*fob, kSetSleep0BB8), "9000");
  fob->power_off();
  fob->power_on();
  EXPECT_EQ(send(*fob, kGetSleep), "6982");  // the power cycle ended the session
  ASSERT_TRUE(open_session(*fob, 0x00));
  EXPECT_EQ(send(*fob, kGetSleep), "FE05DF2B020BB89000");
  ASSERT_EQ(status_of(send(*fob, kSelectApplet)), "9000");
  EXPECT_EQ(send(*fob, kGetSleep), "6982");
  EXPECT_EQ(fob->card_manager_state()->sleep_value, 0x0BB8);
}

}  // namespace
}  // namespace vfob::test
