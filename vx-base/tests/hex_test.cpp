/*
 * Pins down the text form of byte strings in both directions. Encoding gives two digits per byte
 * in the chosen case, lenient decoding skips white space between pairs and answers nullopt on a
 * fault, and strict decoding returns a message that names the fault. The messages are compared
 * word for word.
 */
#include "vx/base/hex.hpp"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(Hex, EncodesLowerAndUpperWithoutSeparators) {
  const Bytes bytes{0x00, 0xA4, 0x04, 0xff};
  EXPECT_EQ(hex::encode(bytes), "00a404ff");
  EXPECT_EQ(hex::encode_upper(bytes), "00A404FF");
  EXPECT_EQ(hex::encode(Bytes{}), "");
}

TEST(Hex, DecodesAndRejects) {
  struct Case {
    const char* text;
    std::optional<Bytes> expected;
  };
  const Case cases[] = {
      {"00a4", Bytes{0x00, 0xa4}},
      {"00A4", Bytes{0x00, 0xa4}},
      {"00 a4\n", Bytes{0x00, 0xa4}},
      {"", Bytes{}},
      {"0", std::nullopt},         // odd digit count
      {"0 0", std::nullopt},       // space inside a pair
      {"zz", std::nullopt},
      {"0x00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hex::decode(c.text), c.expected) << c.text;
}

TEST(Hex, StrictDecodingExplainsTheFault) {
  EXPECT_EQ(hex::decode_strict("A73c").value(), (Bytes{0xA7, 0x3C}));
  // All three digits are valid, so the count is the fault and no position is given.
  EXPECT_EQ(hex::decode_strict("a73").error(), "odd number of digits");
  EXPECT_EQ(hex::decode_strict("a7 3c").error(), "invalid character ' ' at position 2");
  EXPECT_EQ(hex::decode_strict("zz").error(), "invalid character 'z' at position 0");
  // A control byte is named by its hex value instead of being quoted, and positions count from 0.
  EXPECT_EQ(hex::decode_strict(std::string("0\x01", 2)).error(), "invalid byte 0x01 at position 1");
}

}  // namespace
}  // namespace vx
