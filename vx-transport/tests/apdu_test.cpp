/*
 * Checks how command APDUs are turned into bytes and how a reply is split into data and status
 * word. The encoding cases run through one table that compares the total size and the leading
 * bytes, and separate tests cover the refusal of oversized data and of replies too short to hold a
 * status word.
 */
#include "vx/transport/apdu.hpp"

#include <gtest/gtest.h>

#include "vx/base/hex.hpp"

namespace vx::transport {
namespace {

Bytes filled(std::size_t n) { return Bytes(n, 0xAB); }

TEST(Encode, ShortAndExtendedForms) {
  struct Case {
    const char* name;
    CommandApdu command;
    std::string expected_head;  // hex of the first bytes
    std::size_t expected_size;
  };
  // The length field grows with the data: 255 bytes still fit the one-byte form FF, while 256 take
  // three bytes, 00 01 00, and 65535 take 00 FF FF. An absent Le adds no byte, whereas Le 0 adds
  // 00.
  const Case cases[] = {
      {"header only", {0x80, 0xCA, 0x9F, 0x7F, {}, std::nullopt}, "80ca9f7f", 4},
      {"Le 0 alone", {0xFF, 0xCA, 0x00, 0x00, {}, 0}, "ffca000000", 5},
      {"data, no Le", {0x00, 0xA4, 0x04, 0x00, {0xA0, 0x00}, std::nullopt}, "00a4040002a000", 7},
      {"data and Le", {0x00, 0xA4, 0x04, 0x00, {0xA0}, 0}, "00a4040001a000", 7},
      {"Le from 6Cxx", {0x80, 0xCA, 0x00, 0x0A, {}, 0x12}, "80ca000a12", 5},
      {"255 bytes + Le 0", {0x80, 0xE2, 0x00, 0x00, filled(255), 0}, "80e20000ffabab", 4 + 1 + 255 + 1},
      {"256 bytes", {0x80, 0xE2, 0x00, 0x00, filled(256), std::nullopt}, "80e2000000010" "0abab", 4 + 3 + 256},
      {"65535 bytes", {0x80, 0xE2, 0x00, 0x00, filled(65535), std::nullopt}, "80e2000000ffffab", 4 + 3 + 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto encoded = encode(c.command);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->size(), c.expected_size);
    // Only the head is compared, so the large cases need no full dump; expected_size covers the
    // rest.
    const Bytes head = *hex::decode(c.expected_head);
    ASSERT_GE(encoded->size(), head.size());
    EXPECT_EQ(Bytes(encoded->begin(), encoded->begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  }
  const auto with_le = encode({0x80, 0xE2, 0x00, 0x00, filled(255), 0});
  EXPECT_EQ(with_le->back(), 0x00);  // Le 00 closes the short form
}

// 65536 is one more than a two-byte length can hold, so encode returns an error instead of a
// wrapped length.
TEST(Encode, TooMuchDataIsRefused) {
  const auto encoded = encode({0x80, 0xE2, 0x00, 0x00, filled(65536), std::nullopt});
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().kind, ApduError::Kind::DataTooLarge);
  EXPECT_EQ(encoded.error().text(), "data field too large (65536 bytes)");
}

TEST(ParseResponse, SplitsDataAndStatus) {
  const auto ok = parse_response(Bytes{0x90, 0x00});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->data.empty());
  EXPECT_TRUE(ok->status.is_success());

  // The last two bytes are the status word and what precedes them is data, so an error status such
  // as 6A82 still parses and keeps its data.
  const auto data = parse_response(Bytes{0x01, 0x02, 0x6A, 0x82});
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->data, (Bytes{0x01, 0x02}));
  EXPECT_EQ(data->status.compact(), "6A82");

  for (const Bytes& short_reply : {Bytes{}, Bytes{0x90}}) {
    const auto failed = parse_response(short_reply);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "invalid response: response shorter than 2 bytes");
  }
}

}  // namespace
}  // namespace vx::transport
