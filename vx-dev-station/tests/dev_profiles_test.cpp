#include "vx/station/dev_profiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "vx/base/hex.hpp"
#include "vx/fixtures/log_capture.hpp"

namespace vx::station {
namespace {

std::string profile(std::string_view oef, std::string_view enc = "404142434445464748494a4b4c4d4e4f") {
  return fmt::format(
      "[[profiles]]\nlabel = \"x\"\noef_id = \"{}\"\ns_enc = \"{}\"\n"
      "s_mac = \"505152535455565758595a5b5c5d5e5f\"\ns_dek = \"606162636465666768696a6b6c6d6e6f\"\n",
      oef, enc);
}

TEST(ParseProfiles, AcceptsHexWithSpacesAndEitherCase) {
  const auto set = parse_profiles(profile(" a73c ", "  404142434445464748494A4B4C4D4E4F\t"));
  ASSERT_TRUE(set.has_value()) << set.error();
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ((*set)[0].oef_id, kA73cOefId);
  EXPECT_EQ(hex::encode((*set)[0].s_enc.view()), "404142434445464748494a4b4c4d4e4f");
  EXPECT_EQ(hex::encode((*set)[0].s_dek.view()), "606162636465666768696a6b6c6d6e6f");
}

TEST(ParseProfiles, RejectsTheWholeFileOnAnyFault) {
  struct Case {
    std::string text;
    std::string error;
  };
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
  const auto duplicate_key = parse_profiles(profile("A73C") + "oef_id = \"0001\"\n");
  ASSERT_FALSE(duplicate_key.has_value());
  const auto not_toml = parse_profiles("[[profiles]\n");
  ASSERT_FALSE(not_toml.has_value());
  EXPECT_NE(not_toml.error().find("line 1"), std::string::npos) << not_toml.error();
}

TEST(FindProfile, FirstOfDuplicatesWins) {
  auto set = parse_profiles(profile("A73C", "00000000000000000000000000000001") +
                            profile("a73c", "00000000000000000000000000000002"));
  ASSERT_TRUE(set.has_value());
  const auto found = find_profile(*set, kA73cOefId);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->s_enc[15], 0x01);
  EXPECT_FALSE(find_profile(*set, OefId{0x3C, 0xA7}).has_value());
}

class ProfileFiles : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("vx-profiles-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "failed to parse " + candidates[0].string() + ": OEF ID hex: odd number of digits");
}

TEST_F(ProfileFiles, NoFileGivesAnEmptySetAndOneWarning) {
  const std::vector<std::filesystem::path> candidates = {dir / "missing.toml", dir / "absent.toml"};
  EXPECT_TRUE(load_profile_set(candidates).empty());
  const auto warnings = logged_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("dev_profiles.toml was found neither"), std::string::npos);
}

TEST(ShippedProfiles, TheSourceTreeFileHoldsTheA73cProfile) {
  const std::vector<std::filesystem::path> candidates = {std::filesystem::path(VX_WORKSPACE_DATA_DIR) /
                                                         "dev_profiles.toml"};
  const auto set = load_profile_set(candidates);
  EXPECT_TRUE(find_profile(set, kA73cOefId).has_value());
}

}  // namespace
}  // namespace vx::station
