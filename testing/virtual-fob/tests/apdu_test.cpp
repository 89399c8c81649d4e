/*
 * Tests command parsing and response encoding with GoogleTest. A table of named commands drives
 * one parameterised test, where each row holds raw bytes and the expected outcome. Separate tests
 * cover the maximum Le rule and the status word's byte order.
 */
#include "vfob/apdu.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vfob/hex.hpp"
#include "fob_test_support.hpp"

namespace vfob {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::hex;

// The defaults serve rejected rows, which need no more than valid set to false.
struct ApduCase {
  std::string name;
  Bytes command;
  bool valid;
  std::size_t data_size = 0;
  std::optional<std::size_t> ne = std::nullopt;
  bool extended = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes.
void PrintTo(const ApduCase& c, std::ostream* os) { *os << c.name; }

class ParseCommandTest : public testing::TestWithParam<ApduCase> {};

TEST_P(ParseCommandTest, Parses) {
  const ApduCase& c = GetParam();
  const auto apdu = parse_command(c.command);
  ASSERT_EQ(apdu.has_value(), c.valid);
  // Rows expected to fail end here, since there is no command to inspect.
  if (!apdu) return;
  EXPECT_EQ(apdu->cla, c.command[0]);
  EXPECT_EQ(apdu->ins, c.command[1]);
  EXPECT_EQ(apdu->p1, c.command[2]);
  EXPECT_EQ(apdu->p2, c.command[3]);
  EXPECT_EQ(apdu->data.size(), c.data_size);
  EXPECT_EQ(apdu->ne, c.ne);
  EXPECT_EQ(apdu->extended, c.extended);
}

// The header must already contain the length field, which is not derived from size. Data bytes
// count up from 00.
Bytes with_data(const std::string& header, std::size_t size, const std::string& trailer) {
  Bytes out = hex(header);
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(i));
  const Bytes tail = hex(trailer);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// After the 4 header bytes, a lone 00 is a short Le meaning 256. A 00 with more bytes after it
// starts the extended form with two-byte lengths, so 00 01 is cut short and rejected. Names become
// test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseCommandTest,
    testing::Values(
        ApduCase{"header_only", hex("00A40400"), true, 0, std::nullopt},
        ApduCase{"le_only", hex("FFCA000007"), true, 0, 7},
        ApduCase{"le_00_is_256", hex("FFCA000000"), true, 0, 256},
        ApduCase{"data", hex("00A4040003A00000"), true, 3, std::nullopt},
        ApduCase{"data_and_le", hex("00A4040003A0000000"), true, 3, 256},
        ApduCase{"data_255", with_data("80E29000FF", 255, ""), true, 255, std::nullopt},
        ApduCase{"data_255_le", with_data("80E29000FF", 255, "00"), true, 255, 256},
        ApduCase{"ext_le", hex("00B00000000100"), true, 0, 256, true},
        ApduCase{"ext_le_0000_is_65536", hex("00B00000000000"), true, 0, 65536, true},
        ApduCase{"ext_data", with_data("00DA0000000100", 256, ""), true, 256, std::nullopt, true},
        ApduCase{"ext_data_le", with_data("00DA0000000100", 256, "0010"), true, 256, 16, true},
        ApduCase{"too_short_3", hex("00A404"), false},
        ApduCase{"empty", Bytes{}, false},
        ApduCase{"lc_longer_than_data", hex("00A4040005A000"), false},
        ApduCase{"lc_shorter_than_data", hex("00A4040001A00000AA"), false},
        ApduCase{"one_zero_byte_is_short_le", hex("00A4040000"), true, 0, 256},
        ApduCase{"ext_truncated", hex("00A404000001"), false},
        ApduCase{"ext_lc_zero", hex("00A40400000000AA"), false},
        ApduCase{"ext_lc_mismatch", hex("00A4040000000301"), false}),
    [](const auto& test) { return test.param.name; });

TEST(CommandApduTest, NeIsMaximumOnlyForAllZeroLe) {
  EXPECT_TRUE(parse_command(hex("FFCA000000"))->ne_is_maximum());
  EXPECT_TRUE(parse_command(hex("FFCA0000000000"))->ne_is_maximum());
  // Extended 0100 asks for 256 bytes, as short 00 does, but is not the maximum of its form, so ne
  // alone cannot decide.
  EXPECT_FALSE(parse_command(hex("FFCA0000000100"))->ne_is_maximum());  // 256, extended
  EXPECT_FALSE(parse_command(hex("FFCA0000FF"))->ne_is_maximum());
  EXPECT_FALSE(parse_command(hex("FFCA0000"))->ne_is_maximum());
}

TEST(ResponseApduTest, AppendsStatusWord) {
  EXPECT_EQ((ResponseApdu{hex("0102"), 0x6282}.to_bytes()), hex("01026282"));
  EXPECT_EQ(ResponseApdu::status(0x6D00).to_bytes(), hex("6D00"));
}

}  // namespace
}  // namespace vfob
