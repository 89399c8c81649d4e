// The container key from the seed, and the payload decryption under it.
#include "vx/ulvo/container_key.hpp"

#include <gtest/gtest.h>

#include <random>

#include "test_support.hpp"
#include "vx/base/hex.hpp"
#include "vx/base/base64.hpp"

namespace vx::ulvo {
namespace {

// The expected key in KnownAnswer was computed with exactly these 16 bytes, so a change here needs
// a new reference value there.
const Bytes kPrefix = *hex::decode("8a3c5e71d2f4069b1e7a4c3d5f60819b");

// A seed is Base64 over hex text, not over raw bytes: a 16-byte value becomes 32 digits and then
// 44 Base64 characters.
std::string seed_of(std::string_view text) { return vx::base64_encode(test::ascii(text)); }

TEST(ContainerKey, KnownAnswer) {
  // Computed with the OpenSSL command line, independently of this code:
  //   D = openssl dgst -sha256 over prefix ‖ 00112233445566778899aabbccddeeff
  //   T_i = openssl mac -cipher AES-128-CBC -macopt hexkey:D[0..16] CMAC over "000i" ‖ 00×27 ‖ 01 00
  const std::string seed = "MDAxMTIyMzM0NDU1NjY3Nzg4OTlhYWJiY2NkZGVlZmY=";
  // Ties the literal to the helper, so the variants below that use seed_of() differ from the known
  // seed only in the digits they change.
  ASSERT_EQ(seed, seed_of("00112233445566778899aabbccddeeff"));
  const auto key = derive_container_key(seed, kPrefix);
  ASSERT_TRUE(key.has_value()) << key.error();
  // The 64 digits are 32 bytes, which is two 16-byte CMAC results joined.
  EXPECT_EQ(hex::encode(key->bytes.view()), "59632ab3152009f833bc31117995bc8097b528b7bcda76a349a5f7313943fb97");

  // Upper-case digits read the same; another prefix or seed gives another key.
  const auto upper = derive_container_key(seed_of("00112233445566778899AABBCCDDEEFF"), kPrefix);
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(hex::encode(upper->bytes.view()), hex::encode(key->bytes.view()));
  Bytes other_prefix = kPrefix;
  // Flips the lowest bit of the last byte, 9b to 9a; the changed seed below also differs by one
  // bit, ff to fe.
  other_prefix[15] ^= 1;
  EXPECT_NE(hex::encode(derive_container_key(seed, other_prefix)->bytes.view()), hex::encode(key->bytes.view()));
  EXPECT_NE(hex::encode(derive_container_key(seed_of("00112233445566778899aabbccddeefe"), kPrefix)->bytes.view()),
            hex::encode(key->bytes.view()));
}

TEST(ContainerKey, PrefixMustBeSixteenBytes) {
  // The seed is a good one, so the error can only come from the prefix, which is one byte short.
  const auto key = derive_container_key(seed_of("00112233445566778899aabbccddeeff"), Bytes(15, 0));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), "seed derivation prefix must be 16 bytes");
}

TEST(SeedDecode, TextRules) {
  // For good rows hex_or_error holds the decoded value, otherwise the exact error text. The rows
  // pin the order of checks: Base64, UTF-8, a length of 32 before trimming, a length of 32 after
  // trimming, then the digits in pairs. Two trailing spaces therefore pass the first length check
  // and fail the second with 30. Length counts bytes, since 30 digits and a two-byte character
  // reach the digit check. A digit error gives the start of its pair: in "f+" the sign is at 1 but
  // the error says 0.
  const struct {
    std::string seed;
    std::string hex_or_error;
    bool ok;
  } cases[] = {
      {seed_of("0123456789abcdefABCDEF0123456789"), "0123456789abcdefabcdef0123456789", true},
      {seed_of("+f+0+a000000000000000000000000ff"), "0f000a000000000000000000000000ff", true},  // '+' is a sign
      {"MDAx!!==", "base64 decode seed: invalid symbol '!' at offset 4", false},
      {"MDAxM", "base64 decode seed: invalid input length 5", false},
      {vx::base64_encode(Bytes{0xFF, 0xFE}), "seed is not valid UTF-8 after base64 decode", false},
      {seed_of("0123456789abcdef0123456789abcde"), "seed hex must be 32 chars, got 31", false},
      {seed_of("0123456789abcdef0123456789abcdef0"), "seed hex must be 32 chars, got 33", false},
      {seed_of(""), "seed hex must be 32 chars, got 0", false},
      {seed_of("0123456789abcdef0123456789abcd  "), "expected 32 hex chars, got 30", false},
      {seed_of(" 0123456789abcdef0123456789abcd\n"), "expected 32 hex chars, got 30", false},
      {seed_of("\xC2\xA0" "0123456789abcdef0123456789abcd"), "expected 32 hex chars, got 30", false},  // NBSP
      {seed_of("0123g56789abcdef0123456789abcdef"), "hex decode error at pos 4: invalid digit found in string", false},
      {seed_of("012345 789abcdef0123456789abcdef"), "hex decode error at pos 6: invalid digit found in string", false},
      {seed_of("-f23456789abcdef0123456789abcdef"), "hex decode error at pos 0: invalid digit found in string", false},
      {seed_of("++23456789abcdef0123456789abcdef"), "hex decode error at pos 0: invalid digit found in string", false},
      {seed_of("f+23456789abcdef0123456789abcdef"), "hex decode error at pos 0: invalid digit found in string", false},
      {seed_of("0123456789abcdef0123456789abcd\xC3\xA9"), "hex decode error at pos 30: invalid digit found in string",
       false},
      {seed_of("0\xC3\xA9" "3456789abcdef0123456789abcdef"), "hex decode error at pos 0: invalid digit found in string",
       false},
  };
  for (const auto& c : cases) {
    const auto value = decode_seed(c.seed);
    if (c.ok) {
      ASSERT_TRUE(value.has_value()) << c.seed << ": " << value.error();
      // The encoder writes lower case, so the upper-case digits of the first row come back as
      // lower case.
      EXPECT_EQ(hex::encode(value->view()), c.hex_or_error);
    } else {
      ASSERT_FALSE(value.has_value()) << c.hex_or_error;
      EXPECT_EQ(value.error(), c.hex_or_error);
    }
  }
}

TEST(PayloadDecrypt, WholeBlocksOnlyAndLengthKept) {
  std::mt19937 rng(314);
  const auto key = derive_container_key(seed_of("00112233445566778899aabbccddeeff"), kPrefix);
  ASSERT_TRUE(key.has_value());
  // Zero is a valid length and must give an empty result, not an error.
  for (std::size_t length : {0U, 16U, 48U, 1024U}) {
    const Bytes plain = test::random_bytes(rng, length);
    const Bytes encrypted = test::aes_cbc_encrypt_zero_iv(key->bytes.view(), plain);
    const auto decrypted = decrypt_payload(encrypted, *key);
    ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
    EXPECT_EQ(Bytes(decrypted->view().begin(), decrypted->view().end()), plain) << length;
  }
  // These lengths leave 1, 15 and 2 bytes beyond whole blocks. Random bytes will do as input
  // because the length alone decides the outcome.
  for (std::size_t length : {1U, 15U, 50U}) {
    const auto decrypted = decrypt_payload(test::random_bytes(rng, length), *key);
    ASSERT_FALSE(decrypted.has_value()) << length;
    EXPECT_EQ(decrypted.error(), "AES-256-CBC decrypt failed: AES-256-CBC decrypt: Unpad Error");
  }
  // The payload is one whole block, so only the key, 16 bytes where AES-256 needs 32, can cause
  // the failure.
  const auto short_key = decrypt_payload(Bytes(16, 0), ContainerKey{SecretBytes(16)});
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error(), "AES-256-CBC decrypt failed: AES-256-CBC decrypt: invalid key length 16");
}

}  // namespace
}  // namespace vx::ulvo
