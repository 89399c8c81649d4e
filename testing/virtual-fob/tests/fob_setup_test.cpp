// The named set-ups: what each one answers, their names, and how make_fob() combines a
// set-up with a configuration.
#include "vfob/fob_setup.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "fob_test_support.hpp"

namespace vfob::test {
namespace {

// SELECT by name with the eight-byte AID A000000151000000, followed by Le 00.
constexpr std::string_view kSelectIsd = "00A4040008A00000015100000000";

struct SetupCase {
  FobSetup setup;
  std::string select_isd;        // status word
  std::string platform;          // whole answer
  std::string init_update;       // status word
  // 34 is 32 bytes of data plus the status word; the short form has 31, three bytes fewer.
  std::size_t init_update_size;  // answer bytes with the status word
  // False with init_update 9000 means that the card answers but its cryptogram does not fit the
  // development keys. For a card that refuses INITIALIZE UPDATE the value is not looked at.
  bool development_keys_work;
  std::vector<std::uint8_t> atr;
};

void PrintTo(const SetupCase& c, std::ostream* os) { *os << fob_setup_name(c.setup); }

class SetupTest : public testing::TestWithParam<SetupCase> {};

// Goes as far into the secure channel as the set-up allows: plain reads first, then INITIALIZE
// UPDATE, then EXTERNAL AUTHENTICATE and one wrapped command. The two early returns end the test
// where the set-up has no further step to check.
TEST_P(SetupTest, AnswersAsTheSetupSays) {
  const SetupCase& c = GetParam();
  auto fob = powered(make_fob(c.setup));
  EXPECT_EQ(fob->atr(), c.atr);
  EXPECT_EQ(send(*fob, "FFCA000000"), to_hex(default_uid()) + "9000");
  EXPECT_EQ(status_of(send(*fob, kSelectIsd)), c.select_isd);
  EXPECT_EQ(send(*fob, kGetPlatform), c.platform);

  testing_host::TestHost host(development_keys(), {8, 7, 6, 5, 4, 3, 2, 1});
  const Bytes answer = fob->transmit(host.initialize_update());
  EXPECT_EQ(status_of(to_hex(answer)), c.init_update);
  EXPECT_EQ(answer.size(), c.init_update_size);
  if (c.init_update != "9000") return;
  // accept() has to run even when the keys are expected not to match, since its refusal is what
  // sets kKeysDiffer apart from kDefault.
  EXPECT_EQ(host.accept(answer), c.development_keys_work);
  if (!c.development_keys_work) return;
  EXPECT_EQ(send(*fob, host.external_authenticate(0x01)), "9000");
  // Only the first 30 hex digits, the 15 data bytes, are compared; what follows them in the answer
  // is left out.
  EXPECT_EQ(send(*fob, host.wrap(hex(kGetPlatform))).substr(0, 30), c.platform.substr(0, 30));
}

// Both values are FE with length 0D around DF28 with length 0A. They differ in two bytes, A73C
// against 1234, at hex digit 18, the place the override test below reads.
const std::string kDevelopmentPlatform = "FE0DDF280A4A335231A73C010520249000";
const std::string kUnknownPlatform = "FE0DDF280A4A3352311234010520249000";

// The first rows each change one thing against kDefault: the host's acceptance, the platform data
// or the answer size. kPaymentCard changes nearly everything, since it knows neither the ISD nor
// the card manager's commands.
INSTANTIATE_TEST_SUITE_P(
    Table, SetupTest,
    testing::Values(
        SetupCase{FobSetup::kDefault, "9000", kDevelopmentPlatform, "9000", 34, true,
                  default_atr()},
        SetupCase{FobSetup::kKeysDiffer, "9000", kDevelopmentPlatform, "9000", 34, false,
                  default_atr()},
        SetupCase{FobSetup::kNoProfile, "9000", kUnknownPlatform, "9000", 34, true, default_atr()},
        SetupCase{FobSetup::kPaymentCard, "6A82", "6D00", "6D00", 2, false, payment_card_atr()},
        SetupCase{FobSetup::kShortInitUpdate, "9000", kDevelopmentPlatform, "9000", 31, true,
                  default_atr()},
        // The applet's set-ups: the card manager as kDefault.
        SetupCase{FobSetup::kFreshChip, "9000", kDevelopmentPlatform, "9000", 34, true,
                  default_atr()},
        SetupCase{FobSetup::kNoPackage, "9000", kDevelopmentPlatform, "9000", 34, true,
                  default_atr()},
        SetupCase{FobSetup::kWrongSignature, "9000", kDevelopmentPlatform, "9000", 34, true,
                  default_atr()},
        SetupCase{FobSetup::kShortGa, "9000", kDevelopmentPlatform, "9000", 34, true,
                  default_atr()},
        SetupCase{FobSetup::kNoDeviceCert, "9000", kDevelopmentPlatform, "9000", 34, true,
                  default_atr()},
        SetupCase{FobSetup::kExactLe, "9000", kDevelopmentPlatform, "9000", 34, true,
                  default_atr()}),
    [](const auto& test) {
      std::string name(fob_setup_name(test.param.setup));
      // gtest does not accept '-' in a test name.
      std::erase(name, '-');
      return name;
    });

// Parsing ignores upper and lower case and treats '-', '_' and no separator alike. The name must
// still be complete: "payment" is not taken for payment-card.
TEST(FobSetupTest, NamesRoundTripInAnySpelling) {
  for (const FobSetup setup : kAllFobSetups) {
    EXPECT_EQ(parse_fob_setup(fob_setup_name(setup)), setup) << fob_setup_name(setup);
  }
  EXPECT_EQ(parse_fob_setup("KeysDiffer"), FobSetup::kKeysDiffer);
  EXPECT_EQ(parse_fob_setup("SHORT_INIT_UPDATE"), FobSetup::kShortInitUpdate);
  EXPECT_EQ(parse_fob_setup("paymentcard"), FobSetup::kPaymentCard);
  EXPECT_EQ(parse_fob_setup("NoDeviceCert"), FobSetup::kNoDeviceCert);
  EXPECT_EQ(parse_fob_setup("short_ga"), FobSetup::kShortGa);
  EXPECT_FALSE(parse_fob_setup("payment"));
  EXPECT_FALSE(parse_fob_setup(""));
  // If the two ATRs were equal, the payment card row of the table could not show that the set-up
  // changes the ATR.
  EXPECT_NE(payment_card_atr(), default_atr());
}

// The values chosen here differ from the defaults, so a set-up that replaced the whole
// configuration instead of its own part would show.
TEST(FobSetupTest, SetupOverridesOnlyItsOwnTrait) {
  FobConfig config;
  config.uid = hex("08123456");
  config.atr = make_contactless_atr(hex("0102"));
  config.card_manager.emplace().key_version = 0x42;

  auto no_profile = powered(make_fob(FobSetup::kNoProfile, config));
  EXPECT_EQ(no_profile->uid(), config.uid);
  EXPECT_EQ(no_profile->atr(), config.atr);
  // INITIALIZE UPDATE asks for key version 42. A full answer of 34 bytes (68 digits) shows that
  // the configured version was kept, while the next line shows the platform data of the set-up.
  EXPECT_EQ(send(*no_profile, "8050420008010203040506070800").size(), 68u);
  EXPECT_EQ(send(*no_profile, kGetPlatform).substr(18, 4), "1234");

  auto payment = make_fob(FobSetup::kPaymentCard, config);
  EXPECT_EQ(payment->atr(), config.atr);  // a chosen ATR is kept
  // The set-up removes the card manager even though the configuration has one.
  EXPECT_FALSE(payment->card_manager_state());

  EXPECT_FALSE(VirtualFob{}.card_manager_state());  // a bare chip has no card manager
  FobConfig bad = config;
  bad.card_manager->key_version = 0x00;  // reserved: no card has it
  // make_fob() checks the configuration itself and throws, so no fob with an impossible key
  // version comes into being.
  EXPECT_THROW((void)make_fob(FobSetup::kNoProfile, bad), std::invalid_argument);
}

}  // namespace
}  // namespace vfob::test
