#include "vx/base/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "vx/base/hex.hpp"

namespace vx {
namespace {

// OpenSSL's encoder as the reference for the alphabet and the padding.
std::string openssl_base64(const Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Base64, RoundTripsEveryLengthAndMatchesOpenSsl) {
  for (std::size_t length = 0; length <= 40; ++length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 97 + length * 31 + 0xF0);
    const std::string encoded = base64_encode(bytes);
    EXPECT_EQ(encoded, openssl_base64(bytes)) << length;
    const auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, bytes) << length;
  }
}

TEST(Base64, DecodesKnownValues) {
  const struct {
    const char* text;
    const char* hex;
  } cases[] = {
      {"", ""}, {"Zg==", "66"}, {"Zm8=", "666f"}, {"Zm9v", "666f6f"}, {"+/+/", "fbffbf"}, {"AAAA", "000000"},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error();
    EXPECT_EQ(hex::encode(*decoded), c.hex) << c.text;
  }
}

TEST(Base64, RejectsWhatIsNotStrictStandardBase64) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"Zg", "invalid input length 2"},  // padding missing
      {"Zm9vY", "invalid input length 5"},
      {"Zm9v\n", "invalid input length 5"},        // the caller trims, not the decoder
      {"Zm-v", "invalid symbol '-' at offset 2"},  // URL-safe alphabet
      {"Zm_v", "invalid symbol '_' at offset 2"},
      {"Zm v", "invalid symbol 0x20 at offset 2"},
      {std::string("Zm\0v", 4), "invalid symbol 0x00 at offset 2"},
      {"Zm\xC3\xA9", "invalid symbol 0xC3 at offset 2"},
      {"=Zm9", "invalid padding at offset 0"},
      {"Z===", "invalid padding at offset 1"},
      {"Zg=v", "invalid padding at offset 2"},          // data after padding
      {"Zg==Zm9v", "invalid padding at offset 2"},      // padding inside
      {"Zh==", "invalid last symbol 'h' at offset 1"},  // unused bits set
      {"Zm9=", "invalid last symbol '9' at offset 2"},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vx
