// The card manager apart from its secure channel: selection, routing to the selected
// application, and the card-wide GET DATA objects.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "fob_test_support.hpp"
#include "vfob/application.hpp"
#include "vfob/fob_setup.hpp"

namespace vfob::test {
namespace {

// Selecting by this AID or by its first five bytes, A000000151, reaches the card manager in the
// table below.
constexpr std::string_view kIsdAid = "A000000151000000";
// The lengths nest: 84 08 with the AID takes 10 bytes and A5 04 with its content takes 6, together
// 16, the hex 10 after 6F.
constexpr std::string_view kIsdFci = "6F108408A000000151000000A5049F6501FF";
constexpr std::string_view kAppletAid = "F076666F6201";
// Lc 06 covers the whole applet AID, and the closing 00 is Le, which leaves room for the 6F00 that
// fci() returns.
constexpr std::string_view kSelectTestApplet = "00A4040006F076666F620100";

// Answers every command with 61 <INS>, so a test sees who answered; counts deselections.
class MarkerApplication final : public Application {
 public:
  // The counter stays the property of the test and is only pointed to, so it must outlive the
  // application.
  explicit MarkerApplication(int* deselections) : deselections_(deselections) {}
  std::vector<std::uint8_t> aid() const override { return hex(kAppletAid); }
  std::vector<std::uint8_t> fci() const override { return {0x6F, 0x00}; }
  std::optional<ResponseApdu> process(const CommandApdu& command,
                                      const CardManagerState&) override {
    // Only the instruction byte shapes the answer: 80100000 gives 61109000, which can't be
    // mistaken for the card manager's 6D00 to the same command.
    return ResponseApdu{{0x61, command.ins}, 0x9000};
  }
  void on_deselect() override { ++*deselections_; }

 private:
  int* deselections_;
};

class CardManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    FobConfig config;
    config.uid = hex("04A1B2C3D4E5F6");
    // Installing the applet does not select it; tests begin with the card manager selected and
    // choose the applet themselves.
    fob = powered(make_fob(FobSetup::kDefault, config));
    fob->install_application(std::make_unique<MarkerApplication>(&deselections));
  }

  // Needs a fob with a card manager, since card_manager_state() is empty without one and is
  // dereferenced here directly.
  std::string selected() const { return to_hex(fob->card_manager_state()->selected_aid); }

  // Declared before fob because members are destroyed in reverse order: the fixture drops its fob
  // while the counter the applet points to still exists.
  int deselections = 0;
  std::shared_ptr<VirtualFob> fob;
};

// ---- SELECT, starting with the applet selected and a level-00 session open.

struct SelectCase {
  std::string name;
  std::string command;
  std::string answer;
  std::string_view selected_after;
  // True where nothing was selected: a refused SELECT, or a command that went to the applet
  // instead.
  bool session_after;
};

void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class SelectTest : public CardManagerTest, public testing::WithParamInterface<SelectCase> {};

TEST_P(SelectTest, SelectsAndEndsTheSessionOnlyOnSuccess) {
  const SelectCase& c = GetParam();
  // The applet has to be selected first: a successful SELECT ends the session, so in the other
  // order none would be open for the command under test.
  ASSERT_EQ(send(*fob, kSelectTestApplet), "6F009000");
  ASSERT_TRUE(open_session(*fob, 0x00));
  EXPECT_EQ(send(*fob, c.command), c.answer);
  EXPECT_EQ(selected(), c.selected_after);
  EXPECT_EQ(fob->secure_session_open(), c.session_after);
}

const std::string kFciOk = std::string(kIsdFci) + "9000";
constexpr std::string_view kFobAppletAid = "A00000085741424B";
// 6F covers the two bytes 84 08 and the eight of the AID, ten in all, hence 0A.
const std::string kFobAppletFciOk = "6F0A8408A00000085741424B9000";

// A name matches when it is a prefix of an AID and at least five bytes long: A000000151 finds the
// card manager, while A0000001 is refused although it is a prefix too, and nine bytes exceed the
// eight of the AID. An empty name means the card manager. P2 0C suppresses the FCI, P1 00 and P2
// 02 give 6A86. With class 80 the same instruction is no SELECT for the card manager and reaches
// the applet, which answers 61A4.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectTest,
    testing::Values(
        SelectCase{"isd_by_aid", "00A4040008A00000015100000000", kFciOk, kIsdAid, false},
        SelectCase{"no_data_is_the_card_manager", "00A4040000", kFciOk, kIsdAid, false},
        SelectCase{"no_data_no_le", "00A40400", kFciOk, kIsdAid, false},
        SelectCase{"partial_aid", "00A4040005A00000015100", kFciOk, kIsdAid, false},
        SelectCase{"without_fci", "00A4040C08A000000151000000", "9000", kIsdAid, false},
        SelectCase{"same_applet_again", std::string(kSelectTestApplet), "6F009000", kAppletAid, false},
        SelectCase{"unknown_aid", "00A4040005A00000085800", "6A82", kAppletAid, true},
        SelectCase{"fob_applet_by_partial_aid", "00A4040005A00000085700", kFobAppletFciOk,
                   kFobAppletAid, false},
        SelectCase{"fob_applet_by_full_aid", "00A4040008A00000085741424B00", kFobAppletFciOk,
                   kFobAppletAid, false},
        SelectCase{"longer_than_any_aid", "00A4040009A00000015100000000AA", "6A82", kAppletAid,
                   true},
        SelectCase{"under_five_bytes", "00A4040004A0000001", "6A82", kAppletAid, true},
        SelectCase{"by_file_id", "00A40000023F00", "6A86", kAppletAid, true},
        SelectCase{"next_occurrence", "00A4040208A000000151000000", "6A86", kAppletAid, true},
        SelectCase{"proprietary_class", "80A4040008A000000151000000", "61A49000", kAppletAid,
                   true}),
    [](const auto& test) { return test.param.name; });

// ---- Who answers what.

TEST_F(CardManagerTest, CommandsGoToTheSelectedApplication) {
  EXPECT_EQ(selected(), kIsdAid);                     // selected at power-up
  // Content management, the card manager's own: GET STATUS of applications (P1 40) is not
  // offered, DELETE and INSTALL need authentication.
  EXPECT_EQ(send(*fob, "80F24000024F0000"), "6A86");
  EXPECT_EQ(send(*fob, "80E40000024F00"), "6982");
  EXPECT_EQ(send(*fob, "80E60C0000"), "6982");
  // The same bytes are sent again below with the applet selected; the two answers together show
  // that routing follows the selection.
  EXPECT_EQ(send(*fob, "80100000"), "6D00");

  ASSERT_EQ(send(*fob, kSelectTestApplet), "6F009000");
  EXPECT_EQ(selected(), kAppletAid);
  EXPECT_EQ(send(*fob, "80100000"), "61109000");
  EXPECT_EQ(send(*fob, "80F24000024F0000"), "61F29000");  // the applet's business now
  // GET DATA is not reserved as a whole: object 0066 goes to the applet, while 00FE and 0151 below
  // do not.
  EXPECT_EQ(send(*fob, "80CA006600"), "61CA9000");
  // The card manager's own, whichever application is selected.
  EXPECT_EQ(status_of(send(*fob, "80CA00FE02DF2800")), "9000");
  // The seven-byte UID is filled up with three zero bytes to the ten bytes of this object.
  EXPECT_EQ(send(*fob, "80CA015100"), "04A1B2C3D4E5F60000009000");
  // Opening a session must leave the selection alone, even though the applet would answer any
  // command that reached it.
  EXPECT_TRUE(open_session(*fob, 0x01));
  EXPECT_EQ(selected(), kAppletAid);

  fob->reset();
  EXPECT_EQ(selected(), kIsdAid);
  // Only the reset took the selection away from the applet, so one deselection is expected for the
  // whole test.
  EXPECT_EQ(deselections, 1);
}

TEST_F(CardManagerTest, InstallRefusesBadApplications) {
  // A null pointer and a taken AID are bad arguments; a fob with no card manager to install into
  // is a logic error.
  EXPECT_THROW(fob->install_application(nullptr), std::invalid_argument);
  int ignored = 0;
  EXPECT_THROW(fob->install_application(std::make_unique<MarkerApplication>(&ignored)),
               std::invalid_argument);  // AID taken
  // A default-constructed fob has no card manager, so both queries below must report nothing
  // rather than fail.
  VirtualFob bare;
  EXPECT_THROW(bare.install_application(std::make_unique<MarkerApplication>(&ignored)),
               std::logic_error);
  EXPECT_FALSE(bare.card_manager_state());
  EXPECT_FALSE(bare.secure_session_open());
}

// ---- GET DATA with the card manager selected.

struct GetDataCase {
  std::string name;
  std::string command;
  std::string answer;
};

void PrintTo(const GetDataCase& c, std::ostream* os) { *os << c.name; }

class GetDataTest : public CardManagerTest, public testing::WithParamInterface<GetDataCase> {};

TEST_P(GetDataTest, Answers) { EXPECT_EQ(send(*fob, GetParam().command), GetParam().answer); }

// The Le case follows from the sizes: DF28, 0A and ten bytes make 13 (0D), and with FE 0D the
// object has 15 bytes, so an Le of 0B (11) is answered 6C0F, naming the right length. Without Le
// the object still comes back whole.
INSTANTIATE_TEST_SUITE_P(
    Table, GetDataTest,
    testing::Values(
        GetDataCase{"platform", "80CA00FE02DF2800", "FE0DDF280A4A335231A73C010520249000"},
        GetDataCase{"platform_no_le", "80CA00FE02DF28", "FE0DDF280A4A335231A73C010520249000"},
        GetDataCase{"platform_le_short", "80CA00FE02DF280B", "6C0F"},
        GetDataCase{"platform_other_tag_list", "80CA00FE02DF2900", "6A88"},
        GetDataCase{"platform_no_tag_list", "80CA00FE00", "6A88"},
        GetDataCase{"card_uid_from_chip_uid", "80CA015100", "04A1B2C3D4E5F60000009000"},
        GetDataCase{"card_uid_with_data", "80CA015101AA00", "6700"},
        GetDataCase{"card_data_not_kept", "80CA006600", "6A88"},
        GetDataCase{"interindustry_class", "00CA00FE02DF2800", "6D00"}),
    [](const auto& test) { return test.param.name; });

TEST(CardManagerConfigTest, ConfiguredObjectsAreAnswered) {
  FobConfig config;
  // The card manager part of the configuration is optional and empty by default; emplace() creates
  // it with defaults to change.
  CardManagerConfig& card_manager = config.card_manager.emplace();
  card_manager.card_uid = std::array<std::uint8_t, 10>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  // These bytes are returned as they stand, with no FE or DF28 header put around them.
  card_manager.platform_data = hex("0102030405060708091A2B");
  card_manager.diversification_data = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9};
  card_manager.key_version = 0x21;
  auto fob = powered(make_fob(FobSetup::kDefault, config));
  EXPECT_EQ(send(*fob, "80CA015100"), "090807060504030201009000");
  EXPECT_EQ(send(*fob, "80CA00FE02DF2800"), "0102030405060708091A2B9000");
  // Key version 30 is not the configured 21, so the session is refused before the next line asks
  // for the right one.
  EXPECT_EQ(send(*fob, "8050300008010203040506070800"), "6A88");
  // 26 hex digits are 13 bytes: ten of diversification data, the key version 21, then 03 70. The
  // rest of the answer is not compared.
  EXPECT_EQ(send(*fob, "8050210008010203040506070800").substr(0, 26), "D0D1D2D3D4D5D6D7D8D9210370");
}

TEST(CardManagerConfigTest, RejectsWhatNoCardCouldBe) {
  // Each change starts from a fresh configuration, so one bad field alone must cause the refusal,
  // both in problem() and in the constructor.
  const auto refused = [](auto change) {
    FobConfig config;
    change(config.card_manager.emplace());
    EXPECT_TRUE(config.problem());
    EXPECT_THROW(VirtualFob{config}, std::invalid_argument);
  };
  refused([](CardManagerConfig& c) { c.key_version = 0x00; });
  // 0x1000000 is the first value that needs more than three bytes.
  refused([](CardManagerConfig& c) { c.sequence_counter = 0x1000000; });
  refused([](CardManagerConfig& c) { c.response_buffer_size = 0; });
  refused([](CardManagerConfig& c) { c.response_buffer_size = 257; });
  FobConfig fine;
  // 256 is the largest buffer accepted; with 0 and 257 refused above, both ends of the range are
  // pinned.
  fine.card_manager.emplace().response_buffer_size = 256;
  EXPECT_FALSE(fine.problem());
}

}  // namespace
}  // namespace vfob::test
