#include "vx/base/uid.hpp"

#include <gtest/gtest.h>

namespace vx {
namespace {

// What a chip or card UID may be written as, where the station reads one from text: the
// one spelling it is then carried in, or why the text is not a UID.
TEST(Uid, ParsesEitherCaseIntoTheOneSpelling) {
  const struct {
    const char* text;
    const char* spelled;  // nullptr: refused
    const char* error;
  } cases[] = {
      {"045a3c129e6180", "045a3c129e6180", nullptr},
      {"045A3C129E6180", "045a3c129e6180", nullptr},
      {"", "", nullptr},
      {"04a1b", nullptr, "odd number of digits"},
      {"04 a1", nullptr, "invalid character ' ' at position 2"},
      {"04g1", nullptr, "invalid character 'g' at position 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto uid = ChipUid::parse(c.text);
    if (c.spelled == nullptr) {
      ASSERT_FALSE(uid);
      EXPECT_EQ(uid.error(), c.error);
      continue;
    }
    ASSERT_TRUE(uid) << uid.error();
    EXPECT_EQ(uid->hex(), c.spelled);
    EXPECT_EQ(uid->empty(), std::string_view(c.spelled).empty());
    EXPECT_EQ(fmt::format("fob {}", *uid), std::string("fob ") + c.spelled) << "a log line names it as before";
  }
}

TEST(Uid, TheSameBytesAreTheSameUidHoweverTheyWereWritten) {
  const Bytes bytes{0x04, 0x5A, 0x3C};
  EXPECT_EQ(ChipUid(bytes), *ChipUid::parse("045A3C"));
  EXPECT_EQ(ChipUid(bytes).bytes(), bytes);
  EXPECT_FALSE(ChipUid(bytes) == *ChipUid::parse("045a3d"));
  EXPECT_TRUE(ChipUid().empty());
}

}  // namespace
}  // namespace vx
