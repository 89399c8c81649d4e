/*
 * Checks how key profiles get from TOML text to a lookup by OEF ID. Text built by two helpers goes
 * through `parse_profiles`, which returns either a whole set or one error string; `find_profile`
 * then picks an entry from the set. Tests with real files use a fixture that owns a scratch
 * directory and a log capture, because `load_profile_set` returns a plain set and tells of trouble
 * only in the log. The last tests cover which paths are candidates, which depends on where the
 * executable lies.
 */
#include "vx/station/dev_profiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "vx/base/hex.hpp"
#include "vx/fixtures/log_capture.hpp"

namespace vx::station {
namespace {

// Builds one complete `[[profiles]]` table with fixed MAC and DEK keys. Two results can be joined
// into a file of two profiles, and since the text ends inside its table, a line appended to it
// belongs to that same profile.
std::string profile(std::string_view oef, std::string_view enc = "404142434445464748494a4b4c4d4e4f") {
  return fmt::format(
      "[[profiles]]\nlabel = \"x\"\noef_id = \"{}\"\ns_enc = \"{}\"\n"
      "s_mac = \"505152535455565758595a5b5c5d5e5f\"\ns_dek = \"606162636465666768696a6b6c6d6e6f\"\n",
      oef, enc);
}

TEST(ParseProfiles, AcceptsHexWithSpacesAndEitherCase) {
  // Blanks around the ID, and blanks and a tab around the key, must be trimmed before the hex is
  // decoded; the upper-case digits come back in lower case from `hex::encode`.
  const auto set = parse_profiles(profile(" a73c ", "  404142434445464748494A4B4C4D4E4F\t"));
  ASSERT_TRUE(set.has_value()) << set.error();
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ((*set)[0].oef_id, kA73cOefId);
  const HexKeys* keys = (*set)[0].hex_keys();
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(hex::encode(keys->s_enc.view()), "404142434445464748494a4b4c4d4e4f");
  EXPECT_EQ(hex::encode(keys->s_dek.view()), "606162636465666768696a6b6c6d6e6f");
}

TEST(ParseProfiles, RejectsTheWholeFileOnAnyFault) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Errors are compared in full, so a changed wording fails here. Thirty digits make 15 bytes, one
  // short of a key. In "4041zz" the first bad digit is at position 4, counted from zero. The fifth
  // text has a sound profile 0 before the faulty profile 1, and still no set comes back. The sixth
  // lacks its keys too, yet the error is about the label.
  const Case cases[] = {
      {profile("A73"), "OEF ID hex: odd number of digits"},
      {profile("A73C01"), "OEF ID must be 2 bytes, got 3"},
      {profile("A73C", std::string(30, 'a')), "expected 16 bytes"},
      {profile("A73C", "4041zz"), "hex decode: invalid character 'z' at position 4"},
      {profile("A73C") + "[[profiles]]\nlabel = \"y\"\noef_id = \"0001\"\n", "profile 1: missing key `s_enc`"},
      {"[[profiles]]\nlabel = 1\noef_id = \"A73C\"\n", "profile 0: `label` must be a string"},
      {"title = \"no profiles\"\n", "missing array of tables `profiles`"},
  };
  for (const auto& c : cases) {
    const auto set = parse_profiles(c.text);
    ASSERT_FALSE(set.has_value()) << c.text;
    EXPECT_EQ(set.error(), c.error);
  }
  // The added line lands in the table already open, so `oef_id` is defined twice there, which TOML
  // forbids.
  const auto duplicate_key = parse_profiles(profile("A73C") + "oef_id = \"0001\"\n");
  ASSERT_FALSE(duplicate_key.has_value());
  const auto not_toml = parse_profiles("[[profiles]\n");
  ASSERT_FALSE(not_toml.has_value());
  EXPECT_NE(not_toml.error().find("line 1"), std::string::npos) << not_toml.error();
}

// A profile whose keys stay in a token: the three references and the module that reaches it.
std::string token_profile(std::string_view module_line, std::string_view enc = "pkcs11:token=vx-line;object=a73c-enc",
                          std::string_view mac = "pkcs11:token=vx-line;object=a73c-mac",
                          std::string_view dek = "pkcs11:token=vx-line;object=a73c-dek") {
  // An empty `module_line` leaves just a blank line in the table, which TOML ignores.
  return fmt::format("[[profiles]]\nlabel = \"A73C line keys\"\noef_id = \"A73C\"\n{}\ns_enc = \"{}\"\n"
                     "s_mac = \"{}\"\ns_dek = \"{}\"\n",
                     module_line, enc, mac, dek);
}

TEST(ParseProfiles, ReadsKeysNamedInAToken) {
  constexpr std::string_view kModule = "/usr/lib/softhsm/libsofthsm2.so";
  struct Case {
    const char* name;
    std::string text;
  };
  // The first case pads the module name with blanks that must be trimmed. In the second only the
  // enc and mac URIs carry a module-path, so the dek key relies on theirs; its URI also has the
  // scheme in capitals and the attributes in the other order.
  const Case cases[] = {
      {"pkcs11_module", token_profile(fmt::format("pkcs11_module = \" {} \"", kModule))},
      {"module-path of each URI", token_profile("", "pkcs11:token=vx-line;object=a73c-enc?module-path=/usr/lib/softhsm/libsofthsm2.so",
                                                "pkcs11:token=vx-line;object=a73c-mac?module-path=/usr/lib/softhsm/libsofthsm2.so",
                                                "PKCS11:object=a73c-dek;token=vx-line")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file may hold hex profiles and token profiles side by side.
    const auto set = parse_profiles(profile("0001") + c.text);
    ASSERT_TRUE(set.has_value()) << set.error();
    ASSERT_EQ(set->size(), 2u);
    EXPECT_NE((*set)[0].hex_keys(), nullptr);
    const scp03::TokenKeyRefs* refs = (*set)[1].token_keys();
    ASSERT_NE(refs, nullptr);
    EXPECT_EQ((*set)[1].label, "A73C line keys");
    EXPECT_EQ((*set)[1].oef_id, kA73cOefId);
    EXPECT_EQ(refs->module, kModule);
    EXPECT_EQ(refs->enc.token, "vx-line");
    EXPECT_EQ(refs->enc.object, "a73c-enc");
    EXPECT_EQ(refs->mac.object, "a73c-mac");
    EXPECT_EQ(refs->dek.object, "a73c-dek");
    EXPECT_EQ(refs->dek.token, "vx-line");
    // A copy names the same keys and holds none.
    const KeyProfile copy = (*set)[1].clone();
    ASSERT_NE(copy.token_keys(), nullptr);
    EXPECT_EQ(*copy.token_keys(), *refs);
  }
}

TEST(ParseProfiles, RefusesTokenReferencesThatCannotWork) {
  const std::string module = "pkcs11_module = \"/usr/lib/softhsm/libsofthsm2.so\"";
  struct Case {
    std::string text;
    std::string error;
  };
  // Each text breaks one rule of an otherwise usable profile. The first mixes a hex enc key with
  // two URIs; the fifth names one module in `pkcs11_module` and another in a URI. Where a single
  // URI is at fault, the error names its key after the profile's index.
  const Case cases[] = {
      {token_profile(module, "404142434445464748494a4b4c4d4e4f"), "profile 0: its keys are all hex or all pkcs11: references"},
      {token_profile(""), "profile 0: no PKCS#11 module: set `pkcs11_module` or the URIs' module-path"},
      {token_profile("pkcs11_module = \"libsofthsm2.so\""), "profile 0: `pkcs11_module` must be an absolute file name"},
      {token_profile("pkcs11_module = 7"), "profile 0: `pkcs11_module` must be a string"},
      {token_profile(module, "pkcs11:token=vx-line;object=a73c-enc?module-path=/opt/hsm/libother.so"),
       "profile 0: the PKCS#11 modules it names differ"},
      {token_profile(module, "pkcs11:token=vx-other;object=a73c-enc"), "profile 0: the three keys must be in one token"},
      {token_profile(module, "pkcs11:token=vx-line;object=a73c-enc", "pkcs11:token=vx-line;object=a73c-mac?pin-value=1234"),
       "profile 0: `s_mac`: a PIN is never read from a key reference"},
      {token_profile(module, "pkcs11:token=vx-line"), "profile 0: `s_enc`: no object or id: the URI names no key"},
  };
  for (const auto& c : cases) {
    const auto set = parse_profiles(c.text);
    ASSERT_FALSE(set.has_value()) << c.text;
    EXPECT_EQ(set.error(), c.error) << c.text;
  }
}

TEST(FindProfile, FirstOfDuplicatesWins) {
  // Both IDs decode to the same two bytes, and parsing accepts the repeat. The enc keys differ
  // only in their last byte, so byte 15 tells which profile was found.
  auto set = parse_profiles(profile("A73C", "00000000000000000000000000000001") +
                            profile("a73c", "00000000000000000000000000000002"));
  ASSERT_TRUE(set.has_value());
  const auto found = find_profile(*set, kA73cOefId);
  ASSERT_TRUE(found.has_value());
  ASSERT_NE(found->hex_keys(), nullptr);
  EXPECT_EQ(found->hex_keys()->s_enc[15], 0x01);
  // The same bytes in reverse order are a different ID and must find nothing.
  EXPECT_FALSE(find_profile(*set, OefId{0x3C, 0xA7}).has_value());
}

class ProfileFiles : public ::testing::Test {
 protected:
  // The process ID and test name keep tests that run at the same time out of each other's files.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("vx-profiles-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Optional so that capturing starts in `SetUp` and ends in `TearDown`, not with the fixture's
  // own lifetime.
  std::optional<fixtures::LogCapture> logs;

  void SetUp() override {
    std::filesystem::create_directories(dir);
    logs.emplace("vx_dev_station=warn");
  }
  void TearDown() override {
    logs.reset();
    std::filesystem::remove_all(dir);
  }
  // The messages of the warnings and errors logged so far.
  [[nodiscard]] std::vector<std::string> logged_warnings() const {
    std::vector<std::string> out;
    for (const auto& line : logs->lines()) out.push_back(line.message);
    return out;
  }
  std::filesystem::path write(const char* name, const std::string& text) {
    const auto path = dir / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is handed to a loader.
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(ProfileFiles, BrokenFirstCandidateFallsBackToTheSecondWithOneWarning) {
  const std::vector<std::filesystem::path> candidates = {write("first.toml", profile("A73")),
                                                         write("second.toml", profile("A73C"))};
  const auto set = load_profile_set(candidates);
  ASSERT_EQ(set.size(), 1u);
  const auto warnings = logged_warnings();
  // Falling back adds no warning of its own: the single one is for the broken first file.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "failed to parse " + candidates[0].string() + ": OEF ID hex: odd number of digits");
}

TEST_F(ProfileFiles, NoFileGivesAnEmptySetAndOneWarning) {
  // `SetUp` made the directory empty, so neither name exists. The absences are reported together
  // in one warning that lists the paths in search order.
  const std::vector<std::filesystem::path> candidates = {dir / "missing.toml", dir / "absent.toml"};
  EXPECT_TRUE(load_profile_set(candidates).empty());
  const auto warnings = logged_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("no key profiles file could be read (looked for " + (dir / "missing.toml").string() +
                             ", " + (dir / "absent.toml").string() + ")"),
            std::string::npos)
      << warnings[0];
}

// An installed station reads its key profiles from /etc/vx-station, never from a source tree;
// a file its settings name is the only one looked at.
TEST(ProfilePlaces, WhereTheProfilesAreLookedFor) {
  using Paths = std::vector<std::filesystem::path>;
  const std::filesystem::path named = "/srv/line/key_profiles.toml";
  EXPECT_EQ(profile_candidates(ProgramPlace::Installed, std::nullopt), Paths{"/etc/vx-station/dev_profiles.toml"});
  EXPECT_EQ(profile_candidates(ProgramPlace::Installed, named), Paths{named});
  EXPECT_EQ(profile_candidates(ProgramPlace::BuildTree, named), Paths{named});
  // Order matters, since the first usable file wins: the data directory under the working
  // directory comes before the workspace's.
  const Paths tree = profile_candidates(ProgramPlace::BuildTree, std::nullopt);
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0], "./data/dev_profiles.toml");
  EXPECT_EQ(tree[1], std::filesystem::path(VX_WORKSPACE_DATA_DIR) / "dev_profiles.toml");

  struct Case {
    const char* executable;
    const char* install_bindir;
    ProgramPlace place;
  };
  // Installed means lying directly in the install directory once ".." is resolved: /usr/bin/../bin
  // counts, /usr/bin/tools does not. A directory merely called bin elsewhere is no match, and an
  // empty install directory matches nothing.
  const Case cases[] = {
      {"/usr/bin/vx-station-cli", "/usr/bin", ProgramPlace::Installed},
      {"/usr/bin/../bin/vx-station-cli", "/usr/bin", ProgramPlace::Installed},
      {"/home/dev/vx/build/main/vx-dev-station/cli/vx-station-cli", "/usr/bin", ProgramPlace::BuildTree},
      {"/usr/bin/tools/vx-station-cli", "/usr/bin", ProgramPlace::BuildTree},
      {"/tmp/gui-test/bin/vx-dev-station", "/usr/local/bin", ProgramPlace::BuildTree},
      {"/usr/bin/vx-station-cli", "", ProgramPlace::BuildTree},
  };
  for (const Case& c : cases) EXPECT_EQ(place_of(c.executable, c.install_bindir), c.place) << c.executable;
  // The tests run from their build tree.
  EXPECT_EQ(program_place(), ProgramPlace::BuildTree);
}

TEST(ShippedProfiles, TheSourceTreeFileHoldsTheA73cProfile) {
  // Naming the workspace file directly keeps the result independent of the working directory. If
  // it were missing, the set would be empty and the lookup below would fail.
  const std::vector<std::filesystem::path> candidates = {std::filesystem::path(VX_WORKSPACE_DATA_DIR) /
                                                         "dev_profiles.toml"};
  const auto set = load_profile_set(candidates);
  EXPECT_TRUE(find_profile(set, kA73cOefId).has_value());
}

}  // namespace
}  // namespace vx::station
