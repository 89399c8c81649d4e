// Content management with the card manager selected: GET STATUS, DELETE and INSTALL of the
// fob applet's instance, who may send them, and what a re-installed instance is.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fob_test_support.hpp"
#include "personalization_host.hpp"
#include "vfob/fob_applet.hpp"
#include "vfob/fob_setup.hpp"

namespace vfob::test {
namespace {

using testing_host::Personalizer;

// SELECT by name with no AID in it: the five bytes are the header and Le 00, and the card manager
// is what answers.
constexpr std::string_view kSelectDefault = "00A4040000";
constexpr std::string_view kGetStatus = "80F2800000";
// Lc 0A covers tag 4F, length 08 and the eight AID bytes. The closing 00 is Le, which decides
// whether the answer carries a data byte.
constexpr std::string_view kDelete = "80E400000A4F08A00000085741424B00";
// Package, class, instance, privileges 04, parameters C9 00, no token.
constexpr std::string_view kInstall =
    "80E60C0030"
    "0FA00000039654530000000106000000"
    "10A0000003965453000000010600000101"
    "08A00000085741424B"
    "0104"
    "02C900"
    "00"
    "00";
// Fifteen bytes, and the package entry below is seventeen, so a list of both holds 32 bytes.
const std::string kIsdEntry = "4F08A000000151000000C5039E0000";
const std::string kPackageEntry = "820FA00000039654530000000106000000";

// 70 <length> <entries>.
std::string status_template(const std::string& entries) {
  // Two hex digits make one byte, so 64 digits of entries give length 20. The length is written as
  // a single byte, which suits only short lists.
  return "70" + to_hex(Bytes{static_cast<std::uint8_t>(entries.size() / 2)}) + entries;
}

// A powered fob of the set-up, the card manager selected, a level-00 session open.
std::shared_ptr<VirtualFob> authenticated(FobSetup setup, FobConfig config = {}) {
  // The checks below are EXPECT because ASSERT needs a function returning void, so a failed set-up
  // is reported but the fob is still returned. The host from open_session is dropped, since
  // callers send plain commands at level 00.
  auto fob = powered(make_fob(setup, std::move(config)));
  EXPECT_EQ(status_of(send(*fob, kSelectDefault)), "9000");
  EXPECT_TRUE(open_session(*fob, 0x00));
  return fob;
}

TEST(GetStatusTest, ListsTheCardManagerAndTheLoadedPackage) {
  // The default set-up and the fresh chip expect the same list although only the first has an
  // applet instance: the instance itself is not listed.
  for (const auto& [setup, entries] :
       {std::pair{FobSetup::kDefault, kIsdEntry + kPackageEntry},
        std::pair{FobSetup::kFreshChip, kIsdEntry + kPackageEntry},
        std::pair{FobSetup::kNoPackage, kIsdEntry}}) {
    SCOPED_TRACE(fob_setup_name(setup));
    auto fob = powered(make_fob(setup));  // no authentication needed
    const std::string expected = status_template(entries);
    EXPECT_EQ(send(*fob, kGetStatus), expected + "9000");
    // An empty AID filter, 4F 00, matches the same entries as no filter.
    EXPECT_EQ(send(*fob, "80F28000024F0000"), expected + "9000");
  }
  auto fob = powered(make_fob(FobSetup::kDefault));
  // Le 10 asks for 16 bytes, but the template is 2 + 32 = 34 bytes, so the answer names the right
  // length, 22. The next two lines send an unaccepted P2, then a filter whose length 01 has no
  // byte after it.
  EXPECT_EQ(send(*fob, "80F2800010"), "6C22");
  EXPECT_EQ(send(*fob, "80F2800200"), "6A86");
  EXPECT_EQ(send(*fob, "80F28000024F0100"), "6A80");
  ASSERT_EQ(status_of(send(*fob, kSelectApplet)), "9000");
  EXPECT_EQ(send(*fob, kGetStatus), "6D00");  // the applet's business, not the card manager's
}

// ---- DELETE, then INSTALL: a fresh instance, personalized again.

TEST(ReinstallTest, DeleteThenInstallGivesAFreshInstance) {
  auto fob = powered(make_fob(FobSetup::kDefault));
  Personalizer perso(*fob);
  ASSERT_EQ(perso.personalize(testing_host::fob_dgis({"S", {}, PrivateScalar{1}})), "9000");
  ASSERT_EQ(fob->fob_applet()->lifecycle, FobLifecycle::kFactory);

  // The reset brings the card manager back as the selected application, so the session opens
  // without a SELECT.
  fob->reset();
  ASSERT_TRUE(open_session(*fob, 0x00));
  // With Le present, success is one data byte 00 followed by 9000.
  EXPECT_EQ(send(*fob, kDelete), "009000");
  EXPECT_FALSE(fob->fob_applet());
  EXPECT_EQ(send(*fob, kDelete), "6A88");  // gone
  EXPECT_EQ(send(*fob, kSelectApplet), "6A82");
  EXPECT_EQ(send(*fob, "00A4040008A00000085741424B00"), "6A82");

  EXPECT_TRUE(fob->secure_session_open());  // failed SELECTs keep the session
  EXPECT_EQ(send(*fob, kInstall), "009000");
  // An empty optional never equals a record, so this also proves that the instance exists.
  EXPECT_EQ(fob->fob_applet(), FobAppletRecord{});  // SELECTABLE, nothing stored
  EXPECT_EQ(send(*fob, kInstall), "6985");          // the AID is taken
  EXPECT_EQ(send(*fob, kSelectDefault), "6F108408A000000151000000A5049F6501FF9000");

  // Name and scalar differ from the first round, so data surviving the deletion would show up in
  // the checks below.
  ASSERT_EQ(perso.personalize(testing_host::fob_dgis({"T", {}, PrivateScalar{2}})), "9000");
  const FobAppletRecord again = fob->fob_applet().value();
  EXPECT_EQ(again.lifecycle, FobLifecycle::kFactory);
  EXPECT_EQ(again.private_scalar, PrivateScalar{2});
  EXPECT_EQ(send(*fob, "00CA000900"), to_hex(Bytes{'T'}) + "9000");
}

// Who may delete and install: a session at level 00 (plain commands) or wrapped with C-MAC
// (a plain command in a C-MAC session also counts as authenticated).
struct AuthorityCase {
  std::string name;
  std::optional<std::uint8_t> level;  // nothing: no session
  // True needs a level as well, because wrapping goes through the host that the session yields.
  bool wrapped;
  std::string delete_answer;
  std::string install_answer;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AuthorityCase.
void PrintTo(const AuthorityCase& c, std::ostream* os) { *os << c.name; }

class AuthorityTest : public testing::TestWithParam<AuthorityCase> {};

TEST_P(AuthorityTest, DeleteAndInstall) {
  const AuthorityCase& c = GetParam();
  auto fob = powered(make_fob(FobSetup::kDefault));
  std::optional<testing_host::TestHost> host;
  if (c.level) host = open_session(*fob, *c.level);
  // Stops the test if the session failed to open, before the lambda below dereferences host.
  ASSERT_EQ(host.has_value(), c.level.has_value());
  const auto command = [&](std::string_view text) {
    return c.wrapped ? host->wrap(hex(text)) : hex(text);
  };
  EXPECT_EQ(send(*fob, command(kDelete)), c.delete_answer);
  EXPECT_EQ(fob->fob_applet().has_value(), c.delete_answer != "009000");
  // Without a session the instance is still there, yet the answer is 6982 and not 6985: authority
  // is checked before the AID is found taken.
  EXPECT_EQ(send(*fob, command(kInstall)), c.install_answer);
  // Holds for every row: the instance was either never deleted or has just been installed again.
  EXPECT_TRUE(fob->fob_applet());
}

INSTANTIATE_TEST_SUITE_P(
    Table, AuthorityTest,
    testing::Values(AuthorityCase{"no_session", std::nullopt, false, "6982", "6982"},
                    AuthorityCase{"level_00_plain", 0x00, false, "009000", "009000"},
                    AuthorityCase{"level_01_wrapped", 0x01, true, "009000", "009000"},
                    AuthorityCase{"level_01_plain", 0x01, false, "009000", "009000"}),
    [](const auto& test) { return test.param.name; });

TEST(ContentRefusalTest, AnswersAndChangesNothing) {
  struct Case {
    std::string name;
    FobSetup setup;
    FobConfig config;
    std::string command;
    std::string answer;
  };
  FobConfig delete_refused;
  delete_refused.card_manager.emplace().delete_refusal = 0x6985;
  FobConfig install_refused;
  install_refused.card_manager.emplace().install_refusal = 0x6A84;
  const std::string delete_command(kDelete);
  const std::string install_command(kInstall);
  std::string other_class = install_command;
  // Offsets count hex digits: 10 for header and Lc, 32 for the package field, then 30 into the
  // 34-digit class field, which leaves its last four.
  other_class.replace(10 + 32 + 30, 4, "0202");  // the class AID's last two bytes
  std::string two_byte_privileges = install_command;
  // Skips the 34-digit class and 18-digit instance fields to reach 0104, and makes it length 02
  // with privileges 04 00. That adds one byte, so Lc must grow from 30 to 31.
  two_byte_privileges.replace(10 + 32 + 34 + 18, 4, "020400");
  two_byte_privileges.replace(8, 2, "31");  // Lc
  // Malformed rows keep Lc true to the bytes sent, so the refusal concerns the content: the
  // truncated INSTALL has Lc 10 and only the 16-byte package field, the trailing one 48 bytes plus
  // AA under Lc 31.
  const Case cases[] = {
      {"delete_configured_refusal", FobSetup::kDefault, delete_refused, delete_command, "6985"},
      {"delete_absent", FobSetup::kFreshChip, {}, delete_command, "6A88"},
      {"delete_card_manager", FobSetup::kDefault, {}, "80E400000A4F08A000000151000000", "6985"},
      {"delete_package", FobSetup::kDefault, {},
       "80E40000114F0FA00000039654530000000106000000", "6985"},
      {"delete_aid_length", FobSetup::kDefault, {}, "80E400000A4F09A00000085741424B", "6A80"},
      {"delete_p1", FobSetup::kDefault, {}, "80E401000A4F08A00000085741424B", "6A86"},
      {"install_configured_refusal", FobSetup::kFreshChip, install_refused, install_command,
       "6A84"},
      {"install_without_package", FobSetup::kNoPackage, {}, install_command, "6A88"},
      {"install_unknown_class", FobSetup::kFreshChip, {}, other_class, "6A88"},
      {"install_privileges", FobSetup::kFreshChip, {}, two_byte_privileges, "6A80"},
      {"install_truncated", FobSetup::kFreshChip, {}, "80E60C0010" + install_command.substr(10, 32),
       "6A80"},
      {"install_trailing_byte", FobSetup::kFreshChip, {},
       "80E60C0031" + install_command.substr(10, 96) + "AA", "6A80"},
      {"install_only", FobSetup::kFreshChip, {}, "80E604" + install_command.substr(6), "6A86"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fob, so no case depends on what an earlier one left.
    auto fob = authenticated(c.setup, c.config);
    // Empty on a fresh chip, so the comparison below also catches an instance created by a refused
    // INSTALL.
    const auto before = fob->fob_applet();
    EXPECT_EQ(send(*fob, c.command), c.answer);
    EXPECT_EQ(fob->fob_applet(), before);
    EXPECT_TRUE(fob->secure_session_open());
  }
  auto fob = authenticated(FobSetup::kDefault);
  // Dropping the last two digits removes Le, and the answer is then the bare status without the 00
  // byte.
  EXPECT_EQ(send(*fob, delete_command.substr(0, delete_command.size() - 2)), "9000");  // no Le
  EXPECT_FALSE(fob->fob_applet());
}

TEST(FreshChipTest, InstallMakesTheAppletSelectable) {
  auto fob = authenticated(FobSetup::kFreshChip);
  EXPECT_FALSE(fob->fob_applet());
  EXPECT_EQ(send(*fob, kInstall), "009000");
  EXPECT_EQ(send(*fob, kSelectApplet), "6F0A8408A00000085741424B9000");
  Personalizer perso(*fob);
  // An instance made by INSTALL accepts personalization just as the preinstalled one does.
  EXPECT_EQ(perso.personalize(testing_host::fob_dgis({"S", {}, PrivateScalar{3}})), "9000");
}

}  // namespace
}  // namespace vfob::test
