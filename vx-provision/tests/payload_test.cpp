/*
 * Checks how a personalization item becomes a DGI (two tag bytes, a length field, the value) and
 * how finished DGIs are cut into numbered blocks. The item helper builds most inputs and
 * encode_dgi turns them into bytes under kDekKeys. The cut_blocks tests start from those results,
 * so they depend on the header sizes that the first test pins down.
 */
#include "vx/provision/payload.hpp"

#include <gtest/gtest.h>

#include "vx/base/hex.hpp"
#include "vx/scp03/aes.hpp"

namespace vx::provision {
namespace {

source::PersoItem item(std::uint8_t tag, std::size_t length, bool encrypt = false) {
  return {Bytes{0xA0, tag}, SecretBytes(Bytes(length, 0x42)), encrypt};
}

const Bytes kDek = *hex::decode("606162636465666768696a6b6c6d6e6f");
// The DEK as the payload reaches it: through a key set.
const scp03::MemoryKeySet kDekKeys{SecretBytes(), SecretBytes(), SecretBytes(kDek)};

TEST(EncodeDgi, LengthFieldBoundary) {
  struct Case {
    std::size_t length;
    const char* header;
  };
  // The length takes one byte up to 254, then FF plus two big-endian bytes: 600 is 0x0258, so its
  // header is a001 ff 0258, 5 bytes instead of 3.
  const Case cases[] = {{0, "a00100"}, {254, "a001fe"}, {255, "a001ff00ff"}, {600, "a001ff0258"}};
  for (const auto& c : cases) {
    const auto dgi = encode_dgi(item(0x01, c.length), kDekKeys);
    ASSERT_TRUE(dgi.has_value());
    const std::string header = c.header;
    EXPECT_EQ(hex::encode(dgi->bytes.view()).substr(0, header.size()), header) << c.length;
    EXPECT_EQ(dgi->bytes.size(), header.size() / 2 + c.length);
  }
}

TEST(EncodeDgi, EncryptedScalarBecomes48BytesUnderTheDek) {
  const Bytes scalar(32, 0x11);
  const auto dgi = encode_dgi({Bytes{0xA0, 0x03}, SecretBytes(scalar), true}, kDekKeys);
  ASSERT_TRUE(dgi.has_value());
  ASSERT_EQ(dgi->bytes.size(), 3u + 48u);
  EXPECT_EQ(hex::encode(dgi->bytes.view()).substr(0, 6), "a00330");
  // 32 is already a multiple of 16, yet 0x80 and 15 zeros still follow, which gives 48 bytes, the
  // 0x30 in the length field.
  Bytes padded = scalar;
  padded.push_back(0x80);
  padded.resize(48, 0x00);
  const auto expected = scp03::aes_cbc_encrypt(kDek, scp03::Block{}, padded);
  EXPECT_EQ(Bytes(dgi->bytes.data() + 3, dgi->bytes.data() + 51), *expected);
}

TEST(EncodeDgi, RejectsTagsOfOtherLengthsAndOverlongValues) {
  const auto three = encode_dgi({Bytes{0xA0, 0x01, 0x00}, SecretBytes(Bytes{1}), false}, kDekKeys);
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().text(), "invalid provisioning input: DGI tag must be 2 bytes, got 3");
  // 65535 is the largest length two bytes can hold, so one more has to fail.
  EXPECT_FALSE(encode_dgi(item(0x02, 65536), kDekKeys).has_value());
  EXPECT_TRUE(encode_dgi(item(0x02, 65535), kDekKeys).has_value());
}

TEST(EncodeDgi, MarksKeyValuesAsSecret) {
  const auto irk = encode_dgi(item(kTagBleIrk, 16), kDekKeys);
  EXPECT_EQ(irk->secret_offset, 3u);
  EXPECT_EQ(irk->secret_length, 16u);
  // A private key the key server already encrypted comes unflagged: its tag marks it.
  const auto server_encrypted = encode_dgi(item(kTagPrivateKey, 48), kDekKeys);
  // The offset skips the 3-byte header. The 48 bytes stay 48 because the item is not flagged for
  // encryption.
  EXPECT_EQ(server_encrypted->secret_offset, 3u);
  EXPECT_EQ(server_encrypted->secret_length, 48u);
  EXPECT_EQ(encode_dgi(item(0x02, 16), kDekKeys)->secret_length, 0u);
}

TEST(CutBlocks, EachDgiOnItsOwnNumbersRunningOn) {
  std::vector<EncodedDgi> dgis;
  for (std::size_t total : {30u, 300u, 600u}) {
    // Subtracts the header to hit the wanted total: 300 needs a 295-byte value, 30 a 27-byte one.
    dgis.push_back(*encode_dgi(item(0x02, total - (total > 257 ? 5 : 3)), kDekKeys));
    ASSERT_EQ(dgis.back().bytes.size(), total);
  }
  const auto blocks = cut_blocks(dgis, 245);
  std::vector<std::pair<int, std::size_t>> got;
  for (const auto& b : blocks) got.emplace_back(b.number, b.length);
  // A short last block is not filled up from the next DGI: 300 gives 245 + 55, and the 600 after
  // it starts a block of its own.
  const std::vector<std::pair<int, std::size_t>> expected = {{0, 30}, {1, 245}, {2, 55}, {3, 245}, {4, 245}, {5, 110}};
  EXPECT_EQ(got, expected);
}

TEST(CutBlocks, NumbersWrapAt256) {
  std::vector<EncodedDgi> dgis;
  dgis.push_back(*encode_dgi(item(0x02, 295), kDekKeys));  // 300 bytes with its 5-byte header
  const auto blocks = cut_blocks(dgis, 1);
  ASSERT_EQ(blocks.size(), 300u);
  EXPECT_EQ(blocks[255].number, 255);
  EXPECT_EQ(blocks[256].number, 0);
}

}  // namespace
}  // namespace vx::provision
