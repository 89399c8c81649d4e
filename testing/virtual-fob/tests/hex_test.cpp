/*
 * Checks the conversion between bytes and hex text in both directions, including that parsing
 * accepts what the two formatters write. Parsing returns an optional: no value stands for
 * malformed text, while empty text is valid and gives no bytes.
 */
#include "vfob/hex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vfob {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct HexCase {
  std::string text;
  std::optional<Bytes> expected;
};

class ParseHexTest : public testing::TestWithParam<HexCase> {};

TEST_P(ParseHexTest, Parses) { EXPECT_EQ(parse_hex(GetParam().text), GetParam().expected); }

// Spaces and colons may stand between bytes and spaces at the ends, but not inside a byte: "0 4"
// fails. An odd digit, a 0x prefix and '-' are refused too.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseHexTest,
    testing::Values(HexCase{"", Bytes{}}, HexCase{"00", Bytes{0x00}},
                    HexCase{"04a1B2", Bytes{0x04, 0xA1, 0xB2}},
                    HexCase{"04 A1:b2", Bytes{0x04, 0xA1, 0xB2}},
                    HexCase{" ff ", Bytes{0xFF}}, HexCase{"0", std::nullopt},
                    HexCase{"0 4", std::nullopt}, HexCase{"0g", std::nullopt},
                    HexCase{"0x04", std::nullopt}, HexCase{"04-A1", std::nullopt}));

TEST(HexTest, FormatsUpperCase) {
  const Bytes bytes{0x04, 0xA1, 0x0F, 0x00};
  EXPECT_EQ(to_hex(bytes), "04A10F00");
  EXPECT_EQ(to_hex_spaced(bytes), "04 A1 0F 00");
  EXPECT_EQ(to_hex(Bytes{}), "");
  EXPECT_EQ(to_hex_spaced(Bytes{}), "");
}

// All 256 values go through both formats, so each hex digit is tried in both positions.
TEST(HexTest, RoundTripsEveryByteValue) {
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(parse_hex(to_hex(all)), all);
  EXPECT_EQ(parse_hex(to_hex_spaced(all)), all);
}

}  // namespace
}  // namespace vfob
