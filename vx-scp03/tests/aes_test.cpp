// AES-CMAC against the examples of RFC 4493.
#include "vx/scp03/aes.hpp"
#include "vx/scp03/key_check_value.hpp"
#include "vx/scp03/key_set.hpp"

#include "test_util.hpp"
#include "vx/testing/scp03_vectors.hpp"

namespace vx::scp03 {
namespace {

using testing::bytes;

TEST(AesCmac, Rfc4493Examples) {
  namespace rfc4493 = ::scp03_vectors::rfc4493;
  const Bytes key = bytes(rfc4493::kKey);
  for (const auto& c : rfc4493::kExamples) {
    // The message is hex text, two characters to a byte: a length of 16 takes the first 32
    // characters, and 0 gives the empty message.
    const Bytes input = bytes(rfc4493::kMessage.substr(0, 2 * c.length));
    const auto mac = aes_cmac(key, input);
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(hex::encode(*mac), c.mac) << c.length << " bytes";
  }
}

TEST(AesCmac, RefusesKeysOfTheWrongLength) {
  EXPECT_FALSE(aes_cmac(Bytes(15, 0), Bytes{}).has_value());
  // The 15-byte argument makes the call return an error; nothing is padded or cut to a whole
  // block.
  EXPECT_FALSE(aes_cbc_encrypt(Bytes(16, 0), Block{}, Bytes(15, 0)).has_value());
}

// GlobalPlatform's default test key 404142…4F has the published check value 504A77; keys
// that are not 16 bytes have none.
TEST(KeyCheckValue, OfTheDefaultTestKeyAndOfNoKey) {
  const auto kcv = key_check_value(bytes("40e2720bc6d720fbbdcaf718e93431c8"));
  ASSERT_TRUE(kcv.has_value()) << kcv.error();
  EXPECT_EQ(*kcv, "504A77");
  // 24 bytes would be a valid AES-192 key, so its refusal shows that the rule is exactly 16 and
  // not any AES size.
  for (const std::size_t length : {0u, 15u, 24u}) {
    const auto none = key_check_value(Bytes(length, 0x40));
    ASSERT_FALSE(none.has_value()) << length;
    EXPECT_EQ(none.error(), "AES key must be 16 bytes");
  }
  // An empty or 8-byte key does not stop the set from being built; its check value reads
  // "unknown".
  const MemoryKeySet half(SecretBytes(bytes("40e2720bc6d720fbbdcaf718e93431c8")), SecretBytes(), SecretBytes(Bytes(8, 1)));
  EXPECT_EQ(half.identity().check_values, (KeyCheckValues{"504A77", "unknown", "unknown"}));
}

// The second pair differs in its last byte only, and the third is a prefix, which a loop over the
// shorter length would call equal.
TEST(ConstantTimeCompare, EveryByteCounts) {
  EXPECT_TRUE(equal_constant_time(bytes("0102"), bytes("0102")));
  EXPECT_FALSE(equal_constant_time(bytes("0102"), bytes("0103")));
  EXPECT_FALSE(equal_constant_time(bytes("0102"), bytes("01")));
}

}  // namespace
}  // namespace vx::scp03
