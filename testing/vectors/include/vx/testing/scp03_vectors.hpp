// SCP03 known-answer vectors, typed once for the tests of the three implementations that
// must agree on them: the station's vx-scp03, the virtual fob (testing/virtual-fob) and the
// local key server (testing/key-server). Constants only: lower-case hex strings that each
// suite decodes with its own helper, so that no implementation lends code to another.
//
// Where the values come from:
//   - rfc4493: the AES-CMAC examples of RFC 4493, section 4 (CMAC is the PRF of the SCP03
//     key derivation and the C-MAC).
//   - real_card: a published exchange with a real card (GlobalPlatform SCP03, key version 30,
//     level 11): the INITIALIZE UPDATE and EXTERNAL AUTHENTICATE it answered and five commands
//     the host wrapped afterwards. The session keys are not part of the trace; they were worked
//     out with the openssl command line (`openssl mac -cipher AES-128-CBC -macopt hexkey:K
//     CMAC` over the derivation data 00 x 11 ‖ constant ‖ 00 ‖ 0080 ‖ 01 ‖ host ‖ card), and
//     the same command gives the trace's card and host cryptograms from S-MAC.
//   - level03: a session at level 03 (C-MAC and C-DECRYPTION) with the development keys of
//     data/dev_profiles.toml, worked out apart from the three implementations with the same
//     openssl commands (`openssl enc -aes-128-ecb` for the counter's ICV and
//     `openssl enc -aes-128-cbc -nopad` for the padded command data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace scp03_vectors {

// A command as the host built it and as it went to the card after wrapping.
struct WrappedCommand {
  std::string_view plain;
  std::string_view wrapped;
};

namespace rfc4493 {

inline constexpr std::string_view kKey = "2b7e151628aed2a6abf7158809cf4f3c";
// The 64-byte message; each example MACs its first `length` bytes.
inline constexpr std::string_view kMessage =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

struct Example {
  std::size_t length;
  std::string_view mac;
};
inline constexpr Example kExamples[] = {
    {0, "bb1d6929e95937287fa37d129b756746"},
    {16, "070a16b46b4d4144f79bdd9dd04a287c"},
    {40, "dfa66747de9ae63030ca32611497c827"},
    {64, "51f0bebf7e3b9d92fc49741779363cfe"},
};

}  // namespace rfc4493

namespace real_card {

// Static keys K-ENC 00..0F and K-MAC 10..1F.
inline constexpr std::string_view kEnc = "000102030405060708090a0b0c0d0e0f";
inline constexpr std::string_view kMac = "101112131415161718191a1b1c1d1e1f";
inline constexpr std::uint8_t kKeyVersion = 0x30;
inline constexpr std::uint8_t kSecurityLevel = 0x11;

inline constexpr std::string_view kHostChallenge = "b13e5f938fc108c4";
inline constexpr std::string_view kCardChallenge = "3eb51047495b249f";
inline constexpr std::string_view kCardCryptogram = "66c484c1d2ef1948";
inline constexpr std::string_view kHostCryptogram = "7d5f5826a993ebc8";
inline constexpr std::string_view kSequenceCounter = "000002";

// Session keys from the static keys and the two challenges (openssl command line).
inline constexpr std::string_view kSessionEnc = "c4e87149f2114da66bb015a567d751f9";
inline constexpr std::string_view kSessionMac = "8b2635556e987a6b84f43d9ffc197d3f";
inline constexpr std::string_view kSessionRmac = "3f6b2ce3b3abd9a99bd4453afa54cc7b";

// 80 50 30 00 08 <host challenge> 00
inline constexpr std::string_view kInitializeUpdate = "8050300008b13e5f938fc108c400";
// The card's answer without its status word 90 00: diversification data (10 x 00), key
// version 30, SCP 03, i 70, card challenge, card cryptogram, sequence counter.
inline constexpr std::string_view kInitializeUpdateResponse =
    "00000000000000000000" "30" "03" "70" "3eb51047495b249f" "66c484c1d2ef1948" "000002";
// 84 82 11 00 10 <host cryptogram> <C-MAC over a zero chaining value>
inline constexpr std::string_view kExternalAuthenticate = "84821100107d5f5826a993ebc89eea24957fa0b3ce";
inline constexpr std::string_view kExternalAuthenticateMac = "9eea24957fa0b3ce";

// The commands the host wrapped after EXTERNAL AUTHENTICATE, in order (C-MAC chained).
inline constexpr WrappedCommand kWrapped[] = {
    {"80e2910006bf3e035c015a00", "84e291000ebf3e035c015a558d036518a2829700"},
    {"80f22002", "84f220020863a63f8959827fb2"},
    {"80ca006600", "84ca006608a0c6a4a74166f7ce00"},
    {"80f220020a4f0212345c054f9f70c5", "84f22002124f0212345c054f9f70c52249b50272656536"},
    {"80f28002024f0000", "84f280020a4f00e91443f6dce6b8ed00"},
};

}  // namespace real_card

namespace level03 {

// The development keys (data/dev_profiles.toml): K-ENC 40..4F, K-MAC 50..5F.
inline constexpr std::string_view kEnc = "404142434445464748494a4b4c4d4e4f";
inline constexpr std::string_view kMac = "505152535455565758595a5b5c5d5e5f";
inline constexpr std::uint8_t kSecurityLevel = 0x03;

inline constexpr std::string_view kHostChallenge = "0102030405060708";
inline constexpr std::string_view kCardChallenge = "1122334455667788";
inline constexpr std::string_view kCardCryptogram = "bd99c6a75dd07d6a";

// 80 50 00 00 08 <host challenge> 00
inline constexpr std::string_view kInitializeUpdate = "8050000008010203040506070800";
inline constexpr std::string_view kExternalAuthenticate = "8482030010ed965841cf9f3788a7f61ac28d4bc0dc";

// In order after EXTERNAL AUTHENTICATE. The encryption counter counts commands with data
// only: 1, none, 2.
inline constexpr WrappedCommand kWrapped[] = {
    // 80 10 00 00 05 0102030405 00
    {"8010000005010203040500", "8410000018f88ba93a8a78262fc43b89ae38ee68fcaee40a7837ca7dd900"},
    // 80 12 00 00: no data, the counter stays
    {"80120000", "8412000008e29aac675c90b5a2"},
    // 80 10 00 00 10 000102..0f: a whole block of padding follows
    {"8010000010000102030405060708090a0b0c0d0e0f",
     "84100000282cc6e4381d2bbbf230be202135297384c4dd05cbc4327f3f235ea6acc611b3cc7d96fd7efa1306c8"},
};
// Fourth, counter 3: a valid MAC over data whose plaintext (13 x 41, 3 x 00) has no 80
// marker, which a card must refuse. No host wraps it so; it tests the card side only.
inline constexpr std::string_view kBadPadding = "84100000187c5a1eca3c944405c1b890d6d72e8cbf58a78dda4fed3f1e";

}  // namespace level03

}  // namespace scp03_vectors
