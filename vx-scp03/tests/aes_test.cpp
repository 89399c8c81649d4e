// AES-CMAC against the examples of RFC 4493.
#include "vx/scp03/aes.hpp"

#include "test_util.hpp"

namespace vx::scp03 {
namespace {

using testing::bytes;

TEST(AesCmac, Rfc4493Examples) {
  const Bytes key = bytes("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string message =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  struct Case {
    std::size_t length;
    const char* mac;
  };
  const Case cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                        {40, "dfa66747de9ae63030ca32611497c827"},
                        {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  for (const auto& c : cases) {
    const Bytes input = bytes(message.substr(0, 2 * c.length));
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
