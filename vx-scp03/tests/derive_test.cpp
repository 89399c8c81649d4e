/*
 * Checks the key derivation at three depths: the derivation block against literal hex, a derived
 * key and cryptogram against a CMAC computed directly over that block, and the whole chain against
 * a recorded card trace. The second test builds its expected values with derivation_data itself,
 * so it relies on the literals of the first to pin the layout.
 */
#include "vx/scp03/derive.hpp"

#include "test_util.hpp"
#include "vx/scp03/aes.hpp"
#include "vx/testing/scp03_vectors.hpp"

namespace vx::scp03 {
namespace {

using testing::bytes;

TEST(DerivationData, Layout) {
  const Challenge zero{};
  // The block is 32 bytes, two AES blocks: 11 zero bytes, the constant, a zero byte, the output
  // length in bits (0x0080 is 128), a counter of 1, then both challenges.
  EXPECT_EQ(hex::encode(derivation_data(kConstantSessionEnc, 0x0080, zero, zero)),
            "0000000000000000000000" "04" "00" "0080" "01" "0000000000000000" "0000000000000000");
  const Challenge host{1, 2, 3, 4, 5, 6, 7, 8};
  const Challenge card{9, 10, 11, 12, 13, 14, 15, 16};
  // Distinct bytes in the challenges fix their order, host before card, which the all-zero case
  // cannot show.
  EXPECT_EQ(hex::encode(derivation_data(kConstantHostCryptogram, 0x0040, host, card)),
            "0000000000000000000000" "01" "00" "0040" "01" "0102030405060708" "090a0b0c0d0e0f10");
}

TEST(Derive, SessionKeyIsOneCmacOverTheDerivationData) {
  const Bytes key = bytes("404142434445464748494a4b4c4d4e4f");
  const Challenge host{1, 2, 3, 4, 5, 6, 7, 8};
  const Challenge card{8, 7, 6, 5, 4, 3, 2, 1};
  const SecretBytes derived = derive_session_key(key, kConstantSessionMac, host, card);
  const auto expected = aes_cmac(key, derivation_data(kConstantSessionMac, 0x0080, host, card));
  EXPECT_EQ(hex::encode(derived.view()), hex::encode(*expected));
  const Cryptogram host_value = host_cryptogram(derived.view(), host, card);
  const auto full = aes_cmac(derived.view(), derivation_data(kConstantHostCryptogram, 0x0040, host, card));
  // A length of 0x0040 asks for 64 bits, so the cryptogram is the first 8 of the 16 CMAC bytes.
  EXPECT_EQ(hex::encode(host_value), hex::encode(ByteView(full->data(), 8)));
  EXPECT_NE(host_value, card_cryptogram(derived.view(), host, card));
}

// The published card trace: session keys and both cryptograms.
TEST(Derive, ReproducesThePublishedCardTrace) {
  namespace trace = ::scp03_vectors::real_card;
  const Bytes k_enc = bytes(trace::kEnc);
  const Bytes k_mac = bytes(trace::kMac);
  Challenge host{};
  Challenge card{};
  const Bytes h = bytes(trace::kHostChallenge);
  const Bytes c = bytes(trace::kCardChallenge);
  std::copy(h.begin(), h.end(), host.begin());
  std::copy(c.begin(), c.end(), card.begin());
  EXPECT_EQ(hex::encode(derive_session_key(k_enc, kConstantSessionEnc, host, card).view()), trace::kSessionEnc);
  // Kept in a variable because both cryptograms below are keyed with S-MAC, not with a static key.
  const SecretBytes s_mac = derive_session_key(k_mac, kConstantSessionMac, host, card);
  EXPECT_EQ(hex::encode(s_mac.view()), trace::kSessionMac);
  EXPECT_EQ(hex::encode(derive_session_key(k_mac, kConstantSessionRmac, host, card).view()), trace::kSessionRmac);
  EXPECT_EQ(hex::encode(card_cryptogram(s_mac.view(), host, card)), trace::kCardCryptogram);
  EXPECT_EQ(hex::encode(host_cryptogram(s_mac.view(), host, card)), trace::kHostCryptogram);
}

}  // namespace
}  // namespace vx::scp03
