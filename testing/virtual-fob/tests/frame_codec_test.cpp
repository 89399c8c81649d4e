/*
 * Checks a framing in which each payload follows its length, two bytes with the high byte first.
 * FrameDecoder takes the stream in pieces of any size through feed() and hands out whole payloads
 * through next(); encode_frame() builds the same form for sending. The tests feed bytes, drain
 * what is ready and then look at error() and buffered(). A zero length or one above the decoder's
 * cap is an error that lasts, because the start of the next frame can no longer be known.
 */
#include "frame_codec.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace vxbridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two frames (1-byte control code, 5-byte APDU) as vpcd sends them.
const Bytes kStream{0x00, 0x01, 0x04, 0x00, 0x05, 0xFF, 0xCA, 0x00, 0x00, 0x00};
const std::vector<Bytes> kPayloads{{0x04}, {0xFF, 0xCA, 0x00, 0x00, 0x00}};

// One feed() can complete several frames or none, so next() is called until it returns nothing.
std::vector<Bytes> drain(FrameDecoder& decoder) {
  std::vector<Bytes> out;
  while (auto payload = decoder.next()) out.push_back(std::move(*payload));
  return out;
}

// Cuts the ten bytes into three pieces at every pair of positions, 66 in all. This covers empty
// pieces, a cut between the two length bytes and cuts inside a payload.
TEST(FrameDecoderTest, SameFramesWhateverTheSplit) {
  for (std::size_t first = 0; first <= kStream.size(); ++first) {
    for (std::size_t second = first; second <= kStream.size(); ++second) {
      FrameDecoder decoder;
      std::vector<Bytes> got;
      const auto feed = [&](std::size_t from, std::size_t to) {
        decoder.feed(std::span(kStream).subspan(from, to - from));
        for (auto& p : drain(decoder)) got.push_back(std::move(p));
      };
      feed(0, first);
      feed(first, second);
      feed(second, kStream.size());
      EXPECT_EQ(got, kPayloads) << "split at " << first << "," << second;
      EXPECT_TRUE(decoder.error().empty());
      // Leftover bytes would mean that the decoder had not consumed a finished frame.
      EXPECT_EQ(decoder.buffered(), 0u);
    }
  }
}

TEST(FrameDecoderTest, ByteByByte) {
  FrameDecoder decoder;
  std::vector<Bytes> got;
  for (std::uint8_t b : kStream) {
    // The span points at the loop variable, which changes with the next byte, so the decoder must
    // keep its own copy.
    decoder.feed(std::span(&b, 1));
    for (auto& p : drain(decoder)) got.push_back(std::move(p));
  }
  EXPECT_EQ(got, kPayloads);
}

struct BadFrameCase {
  Bytes stream;
  std::size_t delivered;  // frames before the error
};

class FrameDecoderErrorTest : public testing::TestWithParam<BadFrameCase> {};

// The cap is 16 here. Frames completed before the bad length are still delivered, and a good
// stream fed afterwards yields nothing.
TEST_P(FrameDecoderErrorTest, StopsForGood) {
  FrameDecoder decoder(16);
  decoder.feed(GetParam().stream);
  EXPECT_EQ(drain(decoder).size(), GetParam().delivered);
  EXPECT_FALSE(decoder.error().empty());
  decoder.feed(kStream);  // nothing more comes out once out of step
  EXPECT_TRUE(drain(decoder).empty());
}

// The last row is a good frame followed by length 0x8000, so the cap also applies to later frames.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameDecoderErrorTest,
    testing::Values(BadFrameCase{{0x00, 0x00}, 0},                    // zero length
                    BadFrameCase{{0x00, 0x11}, 0},                    // 17 > cap 16, no body needed
                    BadFrameCase{{0xFF, 0xFF, 0x01}, 0},              // 65535
                    BadFrameCase{{0x00, 0x01, 0x04, 0x00, 0x00}, 1},  // good frame, then zero
                    BadFrameCase{{0x00, 0x01, 0x01, 0x80, 0x00}, 1}));

// The cap is inclusive: three bytes pass with a cap of 3.
TEST(FrameDecoderTest, AcceptsPayloadOfExactlyTheCap) {
  FrameDecoder decoder(3);
  decoder.feed(Bytes{0x00, 0x03, 0x01, 0x02, 0x03});
  EXPECT_EQ(decoder.next(), (Bytes{0x01, 0x02, 0x03}));
  EXPECT_TRUE(decoder.error().empty());
}

// 0x1234 differs in its two bytes, so a swapped order would show. 0xFFFF is the largest length two
// bytes can hold; one more throws instead of wrapping to 0.
TEST(EncodeFrameTest, PrefixesBigEndianLength) {
  EXPECT_EQ(encode_frame(Bytes{0x90, 0x00}), (Bytes{0x00, 0x02, 0x90, 0x00}));
  const auto big = encode_frame(Bytes(0x1234, 0xAB));
  ASSERT_EQ(big.size(), 0x1236u);
  EXPECT_EQ(big[0], 0x12);
  EXPECT_EQ(big[1], 0x34);
  EXPECT_EQ(encode_frame(Bytes(0xFFFF)).size(), 0x10001u);
  EXPECT_THROW((void)encode_frame(Bytes(0x10000)), std::length_error);
}

}  // namespace
}  // namespace vxbridge
