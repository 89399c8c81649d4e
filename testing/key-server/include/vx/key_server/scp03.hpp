// The card's SCP03 session as the key server computes it for a fob: session keys from the
// static keys and the two challenges (KDF in counter mode with AES-CMAC), and the two
// cryptograms.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "vx/key_server/bytes.hpp"

namespace vx::key_server {

using Challenge = std::array<std::uint8_t, 8>;

// The static keys of one key bundle (AES-128 each).
struct StaticKeys {
  Bytes enc;
  Bytes mac;
  Bytes dek;
  ~StaticKeys();
  StaticKeys() = default;
  StaticKeys(Bytes enc_key, Bytes mac_key, Bytes dek_key);
  StaticKeys(const StaticKeys&) = default;
  StaticKeys& operator=(const StaticKeys&) = default;
  StaticKeys(StaticKeys&&) = default;
  StaticKeys& operator=(StaticKeys&&) = default;
};

// The development keys every virtual fob and development profile carries.
[[nodiscard]] StaticKeys development_keys();

struct SessionKeys {
  Secret s_enc;
  Secret s_mac;
  Secret s_rmac;
};

// The 32-byte derivation data: 11 zero bytes, constant, 00, L (bits, big-endian), 01,
// host challenge, card challenge.
[[nodiscard]] Bytes derivation_data(std::uint8_t constant, std::uint16_t length_bits,
                                    const Challenge& host, const Challenge& card);

[[nodiscard]] std::expected<SessionKeys, std::string> derive_session_keys(const StaticKeys& keys,
                                                                           const Challenge& host,
                                                                           const Challenge& card);
[[nodiscard]] std::expected<Bytes, std::string> card_cryptogram(ByteView s_mac, const Challenge& host,
                                                                const Challenge& card);
[[nodiscard]] std::expected<Bytes, std::string> host_cryptogram(ByteView s_mac, const Challenge& host,
                                                                const Challenge& card);

}  // namespace vx::key_server
