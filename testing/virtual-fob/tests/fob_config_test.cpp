/*
 * Checks the configuration values a fob starts from: the default UID and ATR, the ATR built around
 * given historical bytes, the successor of a UID, and the size checks in problem(). The default
 * ATR is taken apart byte by byte, while the builder is held against ATRs known from real cards.
 * Successors and sizes are tested by tables at their edges.
 */
#include "vfob/fob_config.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "vfob/hex.hpp"
#include "fob_test_support.hpp"

namespace vfob {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::hex;

TEST(FobConfigTest, DefaultUidIsSevenBytesFromNxp) {
  const Bytes uid = default_uid();
  ASSERT_EQ(uid.size(), 7u);
  EXPECT_EQ(uid[0], 0x04);
}

TEST(FobConfigTest, DefaultAtrHasTheContactlessReaderLayout) {
  const Bytes atr = default_atr();
  const Bytes historical = default_historical_bytes();
  // The five other bytes are 3B, T0, 80, 01 and the closing check byte.
  ASSERT_EQ(atr.size(), 5 + historical.size());
  EXPECT_EQ(atr[0], 0x3B);
  // The low half of T0 holds the number of historical bytes, which is why 15 is the most an ATR
  // can carry.
  EXPECT_EQ(atr[1], 0x80 | historical.size());
  EXPECT_EQ(atr[2], 0x80);
  EXPECT_EQ(atr[3], 0x01);
  EXPECT_TRUE(std::equal(historical.begin(), historical.end(), atr.begin() + 4));
  std::uint8_t check = 0;  // T0 .. TCK XOR to zero
  for (std::size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  EXPECT_EQ(check, 0);
}

struct AtrCase {
  std::string historical;
  std::string atr;
};

class MakeAtrTest : public testing::TestWithParam<AtrCase> {};

TEST_P(MakeAtrTest, MatchesKnownReaderAtr) {
  EXPECT_EQ(to_hex(make_contactless_atr(hex(GetParam().historical))), GetParam().atr);
}

// ATRs widely published for real cards on PC/SC contactless readers: MIFARE Classic 1K
// and 4K (storage cards), and a T=CL (APDU-capable) card with no historical bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, MakeAtrTest,
    testing::Values(AtrCase{"804F0CA00000030603000100000000",
                            "3B8F8001804F0CA000000306030001000000006A"},
                    AtrCase{"804F0CA00000030603000200000000",
                            "3B8F8001804F0CA0000003060300020000000069"},
                    AtrCase{"", "3B80800101"}));

TEST(FobConfigTest, MoreThanFifteenHistoricalBytesThrow) {
  // 16 doesn't fit in four bits and must throw rather than spill into the upper half of T0; 15
  // gives 5 + 15 = 20 bytes.
  EXPECT_THROW((void)make_contactless_atr(Bytes(16, 0x41)), std::invalid_argument);
  EXPECT_EQ(make_contactless_atr(Bytes(15, 0x41)).size(), 20u);
}

struct NextUidCase {
  std::string uid;
  std::string next;
};

class NextUidTest : public testing::TestWithParam<NextUidCase> {};

TEST_P(NextUidTest, CountsUpKeepingTheFirstByte) {
  EXPECT_EQ(to_hex(next_uid(hex(GetParam().uid))), GetParam().next);
}

// A carry runs leftwards, E5FF to E600, but stops before the first byte: 04 followed by all FF
// wraps round to zeros and keeps its 04.
INSTANTIATE_TEST_SUITE_P(Table, NextUidTest,
                         testing::Values(NextUidCase{"04A1B2C3D4E5F6", "04A1B2C3D4E5F7"},
                                         NextUidCase{"04A1B2C3D4E5FF", "04A1B2C3D4E600"},
                                         NextUidCase{"04FFFFFFFFFFFF", "04000000000000"},
                                         NextUidCase{"08000001", "08000002"}));

struct ProblemCase {
  std::size_t uid_size;
  std::size_t atr_size;
  bool ok;
};

class FobConfigProblemTest : public testing::TestWithParam<ProblemCase> {};

TEST_P(FobConfigProblemTest, ReportsBadSizes) {
  FobConfig config;
  config.uid = Bytes(GetParam().uid_size, 0x04);
  config.atr = Bytes(GetParam().atr_size, 0x3B);
  // problem() is empty for a good configuration, hence the negation before comparing with ok.
  EXPECT_EQ(!config.problem().has_value(), GetParam().ok);
}

// UIDs have 4, 7 or 10 bytes. The ATR may have 2 to 33, and each limit is tried from both sides.
INSTANTIATE_TEST_SUITE_P(Table, FobConfigProblemTest,
                         testing::Values(ProblemCase{4, 13, true}, ProblemCase{7, 13, true},
                                         ProblemCase{10, 13, true}, ProblemCase{0, 13, false},
                                         ProblemCase{5, 13, false}, ProblemCase{11, 13, false},
                                         ProblemCase{7, 0, false}, ProblemCase{7, 1, false},
                                         ProblemCase{7, 2, true}, ProblemCase{7, 33, true},
                                         ProblemCase{7, 34, false}));

TEST(FobConfigTest, DefaultConfigHasNoProblem) { EXPECT_FALSE(FobConfig{}.problem()); }

}  // namespace
}  // namespace vfob
