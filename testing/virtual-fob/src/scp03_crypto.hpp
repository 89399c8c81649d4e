// The AES-128 operations of the card's secure channel (CMAC, the counter-mode key
// derivation, one-block encryption, CBC decryption), done with OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vfob::scp03 {

inline constexpr std::size_t kBlockSize = 16;
using Block = std::array<std::uint8_t, kBlockSize>;

// Derivation constants.
inline constexpr std::uint8_t kCardCryptogram = 0x00;
inline constexpr std::uint8_t kHostCryptogram = 0x01;
inline constexpr std::uint8_t kSessionEncKey = 0x04;
inline constexpr std::uint8_t kSessionMacKey = 0x06;
inline constexpr std::uint8_t kSessionRmacKey = 0x07;

// Each throws std::runtime_error when OpenSSL fails.

// AES-CMAC of data under key.
[[nodiscard]] Block aes_cmac(const Block& key, std::span<const std::uint8_t> data);

// One block of the counter-mode KDF with AES-CMAC (length_bits <= 128): CMAC over
// 11 x 00 (label) | constant | 00 | length_bits (2 bytes) | 01 (counter) | context.
// The caller keeps the first length_bits / 8 bytes.
[[nodiscard]] Block derive(const Block& key, std::uint8_t constant, std::uint16_t length_bits,
                           std::span<const std::uint8_t> context);

// AES-128 encryption of a single block (ECB).
[[nodiscard]] Block encrypt_block(const Block& key, const Block& block);

// AES-128-CBC decryption without padding removal; data.size() must be a multiple of 16.
[[nodiscard]] std::vector<std::uint8_t> cbc_decrypt(const Block& key, const Block& iv,
                                                    std::span<const std::uint8_t> data);

// Wipes a block that held key material.
void wipe(Block& block);

}  // namespace vfob::scp03
