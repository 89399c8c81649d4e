#include "vx/scp03/derive.hpp"

#include <algorithm>

#include "vx/scp03/aes.hpp"

namespace vx::scp03 {
namespace {

// The CMAC over one derivation block; the caller keeps what it needs and the full block is
// wiped here. Key lengths are fixed by the callers, so OpenSSL has nothing to refuse; an
// all-zero output would make every later check fail rather than pass.
Block prf(ByteView key, std::uint8_t constant, std::uint16_t length_bits, const Challenge& host,
          const Challenge& card) {
  auto data = derivation_data(constant, length_bits, host, card);
  auto mac = aes_cmac(key, data);
  wipe(data);
  return mac.value_or(Block{});
}

Cryptogram cryptogram(ByteView session_mac, std::uint8_t constant, const Challenge& host, const Challenge& card) {
  Block full = prf(session_mac, constant, 0x0040, host, card);
  Cryptogram out{};
  std::copy_n(full.begin(), out.size(), out.begin());
  wipe(full);
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> derivation_data(std::uint8_t constant, std::uint16_t length_bits, const Challenge& host,
                                             const Challenge& card) {
  std::array<std::uint8_t, 32> data{};
  data[11] = constant;
  data[12] = 0x00;
  data[13] = static_cast<std::uint8_t>(length_bits >> 8);
  data[14] = static_cast<std::uint8_t>(length_bits & 0xFF);
  data[15] = 0x01;
  std::copy(host.begin(), host.end(), data.begin() + 16);
  std::copy(card.begin(), card.end(), data.begin() + 24);
  return data;
}

SecretBytes derive_session_key(ByteView static_key, std::uint8_t constant, const Challenge& host,
                               const Challenge& card) {
  Block block = prf(static_key, constant, 0x0080, host, card);
  SecretBytes key(ByteView(block.data(), block.size()));
  wipe(block);
  return key;
}

Cryptogram card_cryptogram(ByteView session_mac, const Challenge& host, const Challenge& card) {
  return cryptogram(session_mac, kConstantCardCryptogram, host, card);
}

Cryptogram host_cryptogram(ByteView session_mac, const Challenge& host, const Challenge& card) {
  return cryptogram(session_mac, kConstantHostCryptogram, host, card);
}

}  // namespace vx::scp03
