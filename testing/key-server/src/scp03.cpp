/*
 * Derives the SCP03 session keys and cryptograms from static keys and the two challenges. Each
 * result is an AES-CMAC over the same 32-byte block layout, and only the key, the constant and the
 * stated length differ. Session keys come first, since the cryptograms are computed with the
 * derived S-MAC key.
 */
#include "vx/key_server/scp03.hpp"

#include <algorithm>
#include <utility>

#include "vx/key_server/crypto.hpp"

namespace vx::key_server {

StaticKeys::StaticKeys(Bytes enc_key, Bytes mac_key, Bytes dek_key)
    : enc(std::move(enc_key)), mac(std::move(mac_key)), dek(std::move(dek_key)) {}

// Overwrites the key bytes before the buffers are released.
StaticKeys::~StaticKeys() {
  wipe(enc);
  wipe(mac);
  wipe(dek);
}

// Three runs of 16 counting bytes: 0x40 to 0x4F, 0x50 to 0x5F and 0x60 to 0x6F.
StaticKeys development_keys() {
  auto sequence = [](std::uint8_t first) {
    Bytes key(16);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
    return key;
  };
  return StaticKeys(sequence(0x40), sequence(0x50), sequence(0x60));
}

// Bytes 0 to 10 stay zero, 11 is the constant, 12 the separator, 13 and 14 the output length in
// bits with the high byte first, and 15 the block counter. The host challenge starts at 16 and the
// card challenge at 24, so neither may exceed 8 bytes. A length of 0x0080 is stored as 00 80.
Bytes derivation_data(std::uint8_t constant, std::uint16_t length_bits, const Challenge& host,
                      const Challenge& card) {
  Bytes data(32, 0);
  data[11] = constant;
  data[12] = 0x00;
  data[13] = static_cast<std::uint8_t>(length_bits >> 8);
  data[14] = static_cast<std::uint8_t>(length_bits & 0xFF);
  data[15] = 0x01;
  std::copy(host.begin(), host.end(), data.begin() + 16);
  std::copy(card.begin(), card.end(), data.begin() + 24);
  return data;
}

namespace {

// 128 bits is exactly one CMAC block, so counter 1 is enough. The plain buffer is wiped once the
// Secret has been built from it.
std::expected<Secret, std::string> derive_key(ByteView key, std::uint8_t constant, const Challenge& host,
                                              const Challenge& card) {
  auto mac = aes_cmac(key, derivation_data(constant, 0x0080, host, card));
  if (!mac) return std::unexpected(mac.error());
  Secret out(*mac);
  wipe(*mac);
  return out;
}

// The block states 0x0040, 64 bits, so the 16-byte CMAC is cut to its first 8 bytes.
std::expected<Bytes, std::string> cryptogram(ByteView s_mac, std::uint8_t constant, const Challenge& host,
                                             const Challenge& card) {
  auto mac = aes_cmac(s_mac, derivation_data(constant, 0x0040, host, card));
  if (!mac) return std::unexpected(mac.error());
  mac->resize(8);
  return mac;
}

}  // namespace

// S-ENC comes from the static encryption key; S-MAC and S-RMAC share the static MAC key and differ
// only by constant. The DEK takes no part.
std::expected<SessionKeys, std::string> derive_session_keys(const StaticKeys& keys, const Challenge& host,
                                                            const Challenge& card) {
  auto s_enc = derive_key(keys.enc, 0x04, host, card);
  if (!s_enc) return std::unexpected(s_enc.error());
  auto s_mac = derive_key(keys.mac, 0x06, host, card);
  if (!s_mac) return std::unexpected(s_mac.error());
  auto s_rmac = derive_key(keys.mac, 0x07, host, card);
  if (!s_rmac) return std::unexpected(s_rmac.error());
  return SessionKeys{std::move(*s_enc), std::move(*s_mac), std::move(*s_rmac)};
}

std::expected<Bytes, std::string> card_cryptogram(ByteView s_mac, const Challenge& host, const Challenge& card) {
  return cryptogram(s_mac, 0x00, host, card);
}

// Differs from the card's cryptogram only in the constant, which keeps one side's value from
// serving as the other's.
std::expected<Bytes, std::string> host_cryptogram(ByteView s_mac, const Challenge& host, const Challenge& card) {
  return cryptogram(s_mac, 0x01, host, card);
}

}  // namespace vx::key_server
