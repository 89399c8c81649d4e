/*
 * Runs the card side of a session through three states: closed, pending after begin, and open
 * after authenticate. begin derives the session keys and the host cryptogram that authenticate
 * checks. Each accepted command's full MAC goes into the next MAC, so commands must be checked in
 * the order they were sent. unwrap checks the MAC over the data as received and only then
 * decrypts.
 */
#include "secure_channel.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "class_byte.hpp"
#include "vfob/card_manager_state.hpp"
#include "vfob/status_words.hpp"

namespace vfob {
namespace {

constexpr std::size_t kMacSize = 8;
constexpr std::size_t kCryptogramSize = 8;

// Level 0 opens a session without command protection. Any other level must include C-MAC, so
// decryption or R-MAC on its own is refused.
bool is_supported_level(std::uint8_t level) {
  return level == 0x00 || level == kLevelCMac || level == (kLevelCMac | kLevelCDecryption) ||
         level == (kLevelCMac | kLevelRMac) ||
         level == (kLevelCMac | kLevelCDecryption | kLevelRMac);
}

// Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both spans. Its running
// time does not depend on where they differ.
bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::array<std::uint8_t, 8> SecureChannel::begin(const StaticKeys& keys,
                                                 std::span<const std::uint8_t, 8> host_challenge,
                                                 std::span<const std::uint8_t, 8> card_challenge) {
  end();
  std::array<std::uint8_t, 16> context{};
  std::copy(host_challenge.begin(), host_challenge.end(), context.begin());
  std::copy(card_challenge.begin(), card_challenge.end(), context.begin() + 8);
  s_enc_ = scp03::derive(keys.enc, scp03::kSessionEncKey, 128, context);
  s_mac_ = scp03::derive(keys.mac, scp03::kSessionMacKey, 128, context);
  s_rmac_ = scp03::derive(keys.mac, scp03::kSessionRmacKey, 128, context);
  // Both cryptograms are keyed with the new S-MAC, so it has to be derived first. They are 64 bits
  // long, so just the first 8 bytes of each block count.
  scp03::Block card = scp03::derive(s_mac_, scp03::kCardCryptogram, 64, context);
  host_cryptogram_ = scp03::derive(s_mac_, scp03::kHostCryptogram, 64, context);
  std::array<std::uint8_t, 8> card_cryptogram{};
  std::copy_n(card.begin(), card_cryptogram.size(), card_cryptogram.begin());
  scp03::wipe(card);
  state_ = State::kPending;
  return card_cryptogram;
}

std::uint16_t SecureChannel::authenticate(const CommandApdu& command) {
  // This refusal does not call end(), so a stray command here leaves an open session as it was.
  if (state_ != State::kPending) return sw::kConditionsNotSatisfied;
  const auto refuse = [this](std::uint16_t status) {
    end();
    return status;
  };
  if (!is_wrapped_class(command.cla)) return refuse(sw::kSecurityNotSatisfied);
  if (!is_supported_level(command.p1) || command.p2 != 0x00) return refuse(sw::kIncorrectP1P2);
  if (command.data.size() != kCryptogramSize + kMacSize) return refuse(sw::kWrongLength);

  // The first MAC of a session is chained from 16 zero bytes.
  chaining_ = {};
  const auto data = std::span(command.data);
  const scp03::Block mac = command_mac(command, data.first(kCryptogramSize));
  // Both comparisons always run: the time taken does not tell which one failed.
  const bool cryptogram_ok =
      same(data.first(kCryptogramSize), std::span(host_cryptogram_).first(kCryptogramSize));
  const bool mac_ok = same(data.last(kMacSize), std::span(mac).first(kMacSize));
  if (!(cryptogram_ok & mac_ok)) return refuse(sw::kSecurityNotSatisfied);

  // All 16 bytes are kept for chaining, although the command carries just the first 8.
  chaining_ = mac;
  level_ = command.p1;
  encryption_counter_ = 0;
  state_ = State::kOpen;
  return sw::kSuccess;
}

std::expected<CommandApdu, std::uint16_t> SecureChannel::unwrap(const CommandApdu& command) {
  const auto refuse = [this](std::uint16_t status) {
    end();
    return std::unexpected(status);
  };
  // A session opened at level 0 has no C-MAC to check, so unwrapping in it is refused too.
  if (state_ != State::kOpen || (level_ & kLevelCMac) == 0) {
    return refuse(sw::kConditionsNotSatisfied);
  }
  if (!is_wrapped_class(command.cla) || command.data.size() < kMacSize) {
    return refuse(sw::kSecurityNotSatisfied);
  }
  // The size check above keeps this subtraction from wrapping. With 24 data bytes, 16 are payload
  // and the last 8 the MAC.
  const auto data = std::span(command.data).first(command.data.size() - kMacSize);
  const scp03::Block mac = command_mac(command, data);
  if (!same(std::span(command.data).last(kMacSize), std::span(mac).first(kMacSize))) {
    return refuse(sw::kSecurityNotSatisfied);
  }
  chaining_ = mac;

  CommandApdu plain = command;
  // The MAC covers the class byte with the secure messaging bit set, so the bit is cleared in the
  // copy and command stays untouched.
  plain.cla = static_cast<std::uint8_t>(command.cla & ~kSecureMessagingBit);
  plain.data.assign(data.begin(), data.end());
  if ((level_ & kLevelCDecryption) != 0 && !plain.data.empty()) {
    auto decrypted = decrypt(plain.data);
    if (!decrypted) return refuse(decrypted.error());
    plain.data = std::move(*decrypted);
  }
  return plain;
}

// Also called by begin and the destructor; repeating it on a closed channel does no harm.
void SecureChannel::end() {
  scp03::wipe(s_enc_);
  scp03::wipe(s_mac_);
  scp03::wipe(s_rmac_);
  scp03::wipe(chaining_);
  scp03::wipe(host_cryptogram_);
  encryption_counter_ = 0;
  level_ = 0;
  state_ = State::kClosed;
}

scp03::Block SecureChannel::command_mac(const CommandApdu& command,
                                        std::span<const std::uint8_t> data) const {
  std::vector<std::uint8_t> input(chaining_.begin(), chaining_.end());
  input.insert(input.end(), {command.cla, command.ins, command.p1, command.p2});
  // The MAC is not part of data, so its 8 bytes are added: an 8-byte cryptogram gives Lc 10 hex.
  // In extended form, 256 data bytes give 264, written 00 01 08.
  const std::size_t lc = data.size() + kMacSize;
  if (command.extended) {
    input.insert(input.end(), {std::uint8_t{0x00}, static_cast<std::uint8_t>(lc >> 8),
                               static_cast<std::uint8_t>(lc & 0xFF)});
  } else {
    input.push_back(static_cast<std::uint8_t>(lc));
  }
  input.insert(input.end(), data.begin(), data.end());
  return scp03::aes_cmac(s_mac_, input);
}

std::expected<std::vector<std::uint8_t>, std::uint16_t> SecureChannel::decrypt(
    std::span<const std::uint8_t> data) {
  // Checked here because cbc_decrypt throws on partial blocks, while a bad command should get a
  // status word.
  if (data.size() % scp03::kBlockSize != 0) return std::unexpected(sw::kSecurityNotSatisfied);
  ++encryption_counter_;
  scp03::Block counter{};
  // The counter goes big-endian into the last 8 bytes: the value 1 gives fifteen 00 bytes and then
  // 01.
  for (std::size_t i = 0; i < 8; ++i) {
    counter[15 - i] = static_cast<std::uint8_t>(encryption_counter_ >> (8 * i));
  }
  scp03::Block icv = scp03::encrypt_block(s_enc_, counter);
  std::vector<std::uint8_t> plain = scp03::cbc_decrypt(s_enc_, icv, data);
  scp03::wipe(icv);
  // Padding: 80 then zero or more 00 up to the block end.
  const auto last =
      std::find_if(plain.rbegin(), plain.rend(), [](std::uint8_t b) { return b != 0; });
  // The 80 must lie in the last block. For AA BB 80 and thirteen 00 bytes, the distance from the
  // end is 13, which is below 16, and the resize keeps 16 - 13 - 1 = 2 bytes.
  if (last == plain.rend() || *last != 0x80 ||
      static_cast<std::size_t>(last - plain.rbegin()) >= scp03::kBlockSize) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(sw::kSecurityNotSatisfied);
  }
  plain.resize(plain.size() - static_cast<std::size_t>(last - plain.rbegin()) - 1);
  return plain;
}

}  // namespace vfob
