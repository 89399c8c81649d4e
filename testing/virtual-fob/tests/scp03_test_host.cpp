/*
 * Builds the host's half of the SCP03 handshake and adds a chained C-MAC to the commands that
 * follow. Calls go in one order: initialize_update, accept with the card's answer,
 * external_authenticate, then wrap for each command. accept stores the card challenge and derives
 * the session MAC key that the later steps use. Each wrap feeds the previous MAC into the next, so
 * the card must see commands in the order they were wrapped.
 */
#include "scp03_test_host.hpp"

#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "vfob/apdu.hpp"

namespace vfob::testing_host {
namespace {

Aes128Key cmac(const Aes128Key& key, const Bytes& data) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr),
                                                        &EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(
      mac ? EVP_MAC_CTX_new(mac.get()) : nullptr, &EVP_MAC_CTX_free);
  // A writable array because the parameter constructor takes a non-const char pointer; the length
  // 0 makes OpenSSL measure the string itself.
  char cipher[] = "AES-128-CBC";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0),
                               OSSL_PARAM_construct_end()};
  Aes128Key out{};
  std::size_t length = 0;
  if (!context || EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(context.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(context.get(), out.data(), &length, out.size()) != 1) {
    throw std::runtime_error("test host: CMAC failed");
  }
  return out;
}

// Label 00 x 11, constant, separator 00, L, counter 01, host challenge, card challenge.
Aes128Key kdf(const Aes128Key& key, std::uint8_t constant, std::uint16_t bits,
              const std::array<std::uint8_t, 8>& host, const std::array<std::uint8_t, 8>& card) {
  // With bits 64 the length field is 00 40, but the result is still a whole 16-byte CMAC; callers
  // that want a cryptogram use its first 8 bytes.
  Bytes data(11, 0);
  data.insert(data.end(), {constant, 0x00, static_cast<std::uint8_t>(bits >> 8),
                           static_cast<std::uint8_t>(bits), 0x01});
  data.insert(data.end(), host.begin(), host.end());
  data.insert(data.end(), card.begin(), card.end());
  return cmac(key, data);
}

}  // namespace

Bytes TestHost::initialize_update(std::uint8_t key_version) const {
  Bytes command{0x80, 0x50, key_version, 0x00, 0x08};
  command.insert(command.end(), host_challenge_.begin(), host_challenge_.end());
  command.push_back(0x00);
  return command;
}

bool TestHost::accept(const Bytes& answer) {
  if ((answer.size() != 34 && answer.size() != 31) || answer[answer.size() - 2] != 0x90 ||
      answer.back() != 0x00) {
    return false;
  }
  // The challenge follows 13 leading bytes and the cryptogram follows it at 13 + 8 = 21, so both
  // sit at the same place in the short and the long answer.
  std::copy_n(answer.begin() + 13, 8, card_challenge_.begin());
  s_mac_ = kdf(keys_.mac, 0x06, 128, host_challenge_, card_challenge_);
  const Aes128Key card = kdf(s_mac_, 0x00, 64, host_challenge_, card_challenge_);
  return std::equal(card.begin(), card.begin() + 8, answer.begin() + 21);
}

Bytes TestHost::external_authenticate(std::uint8_t level, bool corrupt_cryptogram) {
  const Aes128Key cryptogram = kdf(s_mac_, 0x01, 64, host_challenge_, card_challenge_);
  Bytes plain{0x80, 0x82, level, 0x00, 0x08};
  plain.insert(plain.end(), cryptogram.begin(), cryptogram.begin() + 8);
  if (corrupt_cryptogram) plain[5] ^= 0x01;
  // A new session starts its MAC chain from zero; the wrap below then leaves this command's MAC as
  // the start for the next one.
  chaining_ = {};
  return wrap(plain);
}

Bytes TestHost::wrap(const Bytes& command) {
  const auto apdu = parse_command(command);
  if (!apdu || apdu->extended) throw std::invalid_argument("test host: short APDUs only");
  const auto cla = static_cast<std::uint8_t>(apdu->cla | 0x04);
  // The MAC covers the header as sent, with the changed CLA and an Lc that already counts the 8
  // MAC bytes: 8 data bytes give 10.
  Bytes header{cla, apdu->ins, apdu->p1, apdu->p2,
               static_cast<std::uint8_t>(apdu->data.size() + 8)};
  Bytes input(chaining_.begin(), chaining_.end());
  input.insert(input.end(), header.begin(), header.end());
  input.insert(input.end(), apdu->data.begin(), apdu->data.end());
  // All 16 bytes go into the next MAC, though only the first 8 are sent.
  chaining_ = cmac(s_mac_, input);
  Bytes wrapped = header;
  wrapped.insert(wrapped.end(), apdu->data.begin(), apdu->data.end());
  wrapped.insert(wrapped.end(), chaining_.begin(), chaining_.begin() + 8);
  // Le is added after the MAC is computed, so it is not covered; an expected length of 256 becomes
  // 00.
  if (apdu->ne) wrapped.push_back(static_cast<std::uint8_t>(*apdu->ne & 0xFF));
  return wrapped;
}

}  // namespace vfob::testing_host
