// AES-CMAC against the examples of RFC 4493.
#include "vx/scp03/aes.hpp"

#include "test_util.hpp"
#include "vx/testing/scp03_vectors.hpp"

namespace vx::scp03 {
namespace {

using testing::bytes;

TEST(AesCmac, Rfc4493Examples) {
  namespace rfc4493 = ::scp03_vectors::rfc4493;
  const Bytes key = bytes(rfc4493::kKey);
  for (const auto& c : rfc4493::kExamples) {
    const Bytes input = bytes(rfc4493::kMessage.substr(0, 2 * c.length));
    const auto mac = aes_cmac(key, input);
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(hex::encode(*mac), c.mac) << c.length << " bytes";
  }
}

TEST(AesCmac, RefusesKeysOfTheWrongLength) {
  EXPECT_FALSE(aes_cmac(Bytes(15, 0), Bytes{}).has_value());
  EXPECT_FALSE(aes_cbc_encrypt(Bytes(16, 0), Block{}, Bytes(15, 0)).has_value());
}

TEST(ConstantTimeCompare, EveryByteCounts) {
  EXPECT_TRUE(equal_constant_time(bytes("0102"), bytes("0102")));
  EXPECT_FALSE(equal_constant_time(bytes("0102"), bytes("0103")));
  EXPECT_FALSE(equal_constant_time(bytes("0102"), bytes("01")));
}

}  // namespace
}  // namespace vx::scp03
