/*
 * Pins two fixed tables: the display name of each item tag, and the commands sent after
 * personalisation.
 */
#include <gtest/gtest.h>

#include "vx/base/hex.hpp"
#include "vx/source/post_perso.hpp"
#include "vx/source/provisioning_input.hpp"

namespace vx::source {
namespace {

// Only an exact two-byte match gets a name. The fallback is built from the decoded bytes, which is
// why "A0FF" comes out in lower case and an empty tag leaves a bare "DGI ".
TEST(ItemDisplayName, NamesTheKnownTagsAndShowsOthersAsHex) {
  const struct {
    const char* tag_hex;
    const char* name;
  } cases[] = {
      {"a001", "SPID"},
      {"a002", "Device Certificate"},
      {"a003", "Private Key"},
      {"a004", "ICA Certificate"},
      {"a005", "CMS Root Certificate"},
      {"a006", "BLE IRK"},
      {"a007", "DGI a007"},
      {"b001", "DGI b001"},
      {"A0FF", "DGI a0ff"},
      {"a0", "DGI a0"},          // a known tag's prefix is not the tag
      {"a00100", "DGI a00100"},  // nor is a longer tag starting with one
      {"", "DGI "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(item_display_name(*hex::decode(c.tag_hex)), c.name) << c.tag_hex;
  }
}

TEST(PostPerso, TwoStoreDataCommandsInOrder) {
  // The two commands differ only in their first data byte, so swapping them fails the comparison.
  const std::vector<PostPersoCommand> expected{
      {0x00, 0xDB, 0x00, 0x00, {0x0A, 0x01, 0x01}},
      {0x00, 0xDB, 0x00, 0x00, {0x0B, 0x01, 0x01}},
  };
  EXPECT_EQ(standard_post_perso_commands(), expected);
}

}  // namespace
}  // namespace vx::source
