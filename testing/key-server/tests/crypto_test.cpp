// Known answers for the key server's primitives: published vectors where they exist, and
// the container key derivation worked out with the openssl command line.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "vx/key_server/container_key.hpp"
#include "vx/key_server/crypto.hpp"
#include "vx/key_server/scp03.hpp"
#include "vx/testing/scp03_vectors.hpp"

namespace vx::key_server {
namespace {

Bytes hex(std::string_view text) {
  auto bytes = from_hex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

Challenge challenge(std::string_view text) {
  const Bytes bytes = hex(text);
  Challenge out{};
  std::copy_n(bytes.begin(), out.size(), out.begin());
  return out;
}

// RFC 4493, section 4: AES-128 key 2b7e1516..., messages of 0, 16, 40 and 64 bytes.
TEST(KeyServerAesCmac, MatchesTheRfc4493Examples) {
  namespace rfc4493 = ::scp03_vectors::rfc4493;
  const Bytes key = hex(rfc4493::kKey);
  for (const auto& c : rfc4493::kExamples) {
    const std::string_view message = rfc4493::kMessage.substr(0, 2 * c.length);
    auto mac = aes_cmac(key, hex(message));
    ASSERT_TRUE(mac) << mac.error();
    EXPECT_EQ(to_hex(*mac), c.mac) << "message " << message;
  }
}

// NIST SP 800-38A F.2.1 (CBC-AES128): with a zero IV the first block is fed as P1 xor IV.
TEST(KeyServerAesCbc, MatchesSp80038aWithTheIvFoldedIn) {
  const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes plain = hex("6bc0bce12a459991e134741a7f9e1925ae2d8a571e03ac9c9eb76fac45af8e51");
  const std::string cipher = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2";
  auto encrypted = aes_cbc_encrypt(key, plain);
  ASSERT_TRUE(encrypted) << encrypted.error();
  EXPECT_EQ(to_hex(*encrypted), cipher);
  auto decrypted = aes_cbc_decrypt(key, *encrypted);
  ASSERT_TRUE(decrypted) << decrypted.error();
  EXPECT_EQ(*decrypted, plain);
}

TEST(KeyServerAesCbc, RefusesPartialBlocksAndBadKeySizes) {
  EXPECT_FALSE(aes_cbc_encrypt(Bytes(16), Bytes(17)));
  EXPECT_FALSE(aes_cbc_decrypt(Bytes(32), Bytes(50)));
  EXPECT_FALSE(aes_cbc_encrypt(Bytes(15), Bytes(16)));
  EXPECT_FALSE(aes_cmac(Bytes(20), Bytes(16)));
}

TEST(KeyServerScp03, DerivationDataLayout) {
  const Challenge zero{};
  EXPECT_EQ(to_hex(derivation_data(0x04, 0x0080, zero, zero)),
            "0000000000000000000000" "04" "00" "0080" "01" "00000000000000000000000000000000");
  EXPECT_EQ(to_hex(derivation_data(0x00, 0x0040, challenge("0102030405060708"), challenge("1112131415161718"))),
            "0000000000000000000000" "00" "00" "0040" "01" "0102030405060708" "1112131415161718");
}

// A published exchange with a real card (scp03_vectors::real_card): K-ENC 00..0F, K-MAC
// 10..1F, host challenge b13e5f938fc108c4; the card answered challenge 3eb51047495b249f and
// cryptogram 66c484c1d2ef1948, and the host sent EXTERNAL AUTHENTICATE 84 82 11 00 10 with
// host cryptogram 7d5f5826a993ebc8 and C-MAC 9eea24957fa0b3ce.
TEST(KeyServerScp03, ReproducesARealCardExchange) {
  namespace trace = ::scp03_vectors::real_card;
  const StaticKeys keys(hex(trace::kEnc), hex(trace::kMac), Bytes(16));
  const Challenge host = challenge(trace::kHostChallenge);
  const Challenge card = challenge(trace::kCardChallenge);
  auto session = derive_session_keys(keys, host, card);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(to_hex(session->s_enc.view()), trace::kSessionEnc);
  EXPECT_EQ(to_hex(session->s_mac.view()), trace::kSessionMac);
  EXPECT_EQ(to_hex(session->s_rmac.view()), trace::kSessionRmac);

  auto card_crypto = card_cryptogram(session->s_mac.view(), host, card);
  auto host_crypto = host_cryptogram(session->s_mac.view(), host, card);
  ASSERT_TRUE(card_crypto && host_crypto);
  EXPECT_EQ(to_hex(*card_crypto), trace::kCardCryptogram);
  EXPECT_EQ(to_hex(*host_crypto), trace::kHostCryptogram);

  Bytes mac_input(16, 0);  // zero chaining value
  const Bytes header = hex(trace::kExternalAuthenticate.substr(0, 10));  // 84 82 11 00 10
  mac_input.insert(mac_input.end(), header.begin(), header.end());
  mac_input.insert(mac_input.end(), host_crypto->begin(), host_crypto->end());
  auto c_mac = aes_cmac(session->s_mac.view(), mac_input);
  ASSERT_TRUE(c_mac);
  EXPECT_EQ(to_hex(ByteView(*c_mac).first(8)), trace::kExternalAuthenticateMac);
}

// The development keys must be the ones in the repository's profile file.
TEST(KeyServerScp03, DevelopmentKeysMatchTheProfileFile) {
  std::ifstream in(VX_DATA_DIR "/dev_profiles.toml");
  ASSERT_TRUE(in) << "data/dev_profiles.toml";
  std::stringstream text;
  text << in.rdbuf();
  const std::string profiles = text.str();
  const StaticKeys keys = development_keys();
  const std::pair<const char*, const Bytes*> expected[] = {{"s_enc", &keys.enc}, {"s_mac", &keys.mac}, {"s_dek", &keys.dek}};
  for (const auto& [name, key] : expected) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(profiles, match, std::regex(std::string(name) + R"(\s*=\s*"([0-9A-Fa-f]{32})\")")))
        << name;
    EXPECT_EQ(hex(match[1].str()), *key) << name;
  }
}

// Worked out with the openssl command line:
//   D = SHA-256(prefix || seed) via `openssl dgst -sha256`, K = D[0..16],
//   T_i = `openssl mac -cipher AES-128-CBC -macopt hexkey:K CMAC` over "000i", 27 x 00, 01, 00.
TEST(KeyServerContainerKey, MatchesTheCommandLineDerivation) {
  const SeedPrefix prefix = default_seed_prefix();
  EXPECT_EQ(to_hex(prefix), "76782d746573742d736565642d706678");
  const Bytes seed = hex("0123456789abcdeffedcba9876543210");
  auto key = derive_container_key(prefix, seed);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(to_hex(key->view()), "97c4f797c1c284a7dc650c1e43905bba87fae7f0110ee6ffaa26abbf24946b23");
  EXPECT_EQ(seed_text(seed), "MDEyMzQ1Njc4OWFiY2RlZmZlZGNiYTk4NzY1NDMyMTA=");
}

TEST(KeyServerContainerKey, DependsOnPrefixAndSeed) {
  const Bytes seed = hex("0123456789abcdeffedcba9876543210");
  SeedPrefix other = default_seed_prefix();
  other[15] ^= 0x01;
  Bytes other_seed = seed;
  other_seed[0] ^= 0x80;
  auto base = derive_container_key(default_seed_prefix(), seed);
  auto by_prefix = derive_container_key(other, seed);
  auto by_seed = derive_container_key(default_seed_prefix(), other_seed);
  ASSERT_TRUE(base && by_prefix && by_seed);
  EXPECT_NE(to_hex(base->view()), to_hex(by_prefix->view()));
  EXPECT_NE(to_hex(base->view()), to_hex(by_seed->view()));
}

TEST(KeyServerBytes, HexAndBase64) {
  EXPECT_EQ(from_hex("00aBfF"), (Bytes{0x00, 0xAB, 0xFF}));
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_TRUE(is_lower_hex("00ab"));
  EXPECT_FALSE(is_lower_hex("00AB"));
  EXPECT_EQ(to_base64(as_bytes("any carnal pleas")), "YW55IGNhcm5hbCBwbGVhcw==");
  EXPECT_EQ(to_base64url(Bytes{0xfb, 0xff}), "-_8");
}

TEST(KeyServerSecret, MoveLeavesTheSourceEmpty) {
  Secret a(Bytes{1, 2, 3});
  Secret b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2], 3);
}

}  // namespace
}  // namespace vx::key_server
