// SCP03 session key derivation and cryptograms: the NIST SP 800-108 counter-mode KDF with
// AES-CMAC as its PRF, over 32 bytes of derivation data built from the two challenges.
#pragma once

#include <array>
#include <cstdint>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"

namespace vx::scp03 {

using Challenge = std::array<std::uint8_t, 8>;
using Cryptogram = std::array<std::uint8_t, 8>;

inline constexpr std::uint8_t kConstantCardCryptogram = 0x00;
inline constexpr std::uint8_t kConstantHostCryptogram = 0x01;
inline constexpr std::uint8_t kConstantSessionEnc = 0x04;
inline constexpr std::uint8_t kConstantSessionMac = 0x06;
inline constexpr std::uint8_t kConstantSessionRmac = 0x07;

// 00×11 ‖ constant ‖ 00 ‖ L (bits, big-endian) ‖ 01 ‖ host challenge ‖ card challenge
[[nodiscard]] std::array<std::uint8_t, 32> derivation_data(std::uint8_t constant, std::uint16_t length_bits,
                                                           const Challenge& host, const Challenge& card);

// One 16-byte derived key: CMAC(key, derivation data with `constant`, L 0x0080).
[[nodiscard]] SecretBytes derive_session_key(ByteView static_key, std::uint8_t constant, const Challenge& host,
                                             const Challenge& card);
[[nodiscard]] Cryptogram card_cryptogram(ByteView session_mac, const Challenge& host, const Challenge& card);
[[nodiscard]] Cryptogram host_cryptogram(ByteView session_mac, const Challenge& host, const Challenge& card);

}  // namespace vx::scp03
