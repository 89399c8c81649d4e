/*
 * Wraps outgoing commands for an open channel, first encrypting the data when the level asks for
 * it and then adding a MAC. The session holds the keys, the level, the encryption counter and the
 * MAC chaining value. Each MAC covers the one before it, so commands must reach the card in the
 * order they were wrapped. Without a session, wrap() refuses.
 */
#include <algorithm>
#include <limits>

#include "vx/scp03/aes.hpp"
#include "vx/scp03/channel.hpp"

namespace vx::scp03 {

SecureChannel::SecureChannel(SecureChannel&& other) noexcept
    : session_(std::move(other.session_)), key_version_(other.key_version_), sequence_counter_(other.sequence_counter_) {
  // A moved-from optional still counts as holding a value, so it is reset to make the source
  // channel report NotEstablished.
  other.session_.reset();
}

SecureChannel& SecureChannel::operator=(SecureChannel&& other) noexcept {
  // Without this test a self-assignment would close the channel and lose its keys.
  if (this != &other) {
    close();
    session_ = std::move(other.session_);
    other.session_.reset();
    key_version_ = other.key_version_;
    sequence_counter_ = other.sequence_counter_;
  }
  return *this;
}

std::expected<CommandApdu, ScpCryptoError> SecureChannel::wrap(const CommandApdu& command) {
  if (!session_) return std::unexpected(ScpCryptoError{ScpCryptoError::Kind::NotEstablished});
  if ((session_->security_level & kLevelCMac) == 0) return command;
  if ((session_->security_level & kLevelCDecryption) == 0 || command.data.empty()) return mac(command, false);

  // At the maximum, one more step would wrap the counter to 0 and start repeating earlier ICVs
  // under the same key.
  if (session_->enc_counter == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(ScpCryptoError{ScpCryptoError::Kind::CounterOverflow});
  }
  ++session_->enc_counter;
  Block counter_block{};
  // The counter goes into the last 8 bytes, most significant first: 258 (0x0102) gives 0x01 in
  // byte 14 and 0x02 in byte 15.
  for (int i = 0; i < 8; ++i) {
    counter_block[static_cast<std::size_t>(15 - i)] = static_cast<std::uint8_t>(session_->enc_counter >> (8 * i));
  }
  auto icv = aes_encrypt_block(session_->keys.s_enc.view(), counter_block);
  if (!icv) return std::unexpected(ScpCryptoError{ScpCryptoError::Kind::NotEstablished});
  Bytes padded = command.data;
  // The 0x80 marker is added even to whole blocks, so that padding can be told from data: 5 bytes
  // grow to 16, and 16 bytes grow to 32.
  padded.push_back(0x80);
  while (padded.size() % 16 != 0) padded.push_back(0x00);
  auto ciphertext = aes_cbc_encrypt(session_->keys.s_enc.view(), *icv, padded);
  wipe(padded);
  wipe(*icv);
  if (!ciphertext) return std::unexpected(ScpCryptoError{ScpCryptoError::Kind::NotEstablished});
  CommandApdu encrypted = command;
  // The copy of the command still holds the plain data, which is wiped before the ciphertext
  // replaces it.
  wipe(encrypted.data);
  encrypted.data = std::move(*ciphertext);
  return mac(encrypted, false);
}

std::expected<CommandApdu, ScpCryptoError> SecureChannel::mac(const CommandApdu& command, bool zero_chaining) {
  // The limit applies to the data as it will be sent, after padding and encryption but before the
  // 8 MAC bytes.
  if (command.data.size() > kMaxWrappedData) {
    return std::unexpected(ScpCryptoError{ScpCryptoError::Kind::TooLarge, command.data.size()});
  }
  Bytes input;
  input.reserve(16 + 5 + command.data.size());
  if (zero_chaining) input.resize(16, 0x00);
  else input.assign(session_->mac_chaining.begin(), session_->mac_chaining.end());
  // The length byte already counts the MAC that is yet to be added, as the card sees it: 8 data
  // bytes give 0x10.
  input.insert(input.end(), {0x84, command.ins, command.p1, command.p2,
                             static_cast<std::uint8_t>(command.data.size() + 8)});
  input.insert(input.end(), command.data.begin(), command.data.end());
  auto cmac = aes_cmac(session_->keys.s_mac.view(), input);
  if (!cmac) return std::unexpected(ScpCryptoError{ScpCryptoError::Kind::NotEstablished});
  // All 16 bytes are chained although only the first 8 are sent.
  session_->mac_chaining = *cmac;

  CommandApdu wrapped = command;
  wrapped.cla = 0x84;
  wrapped.data.insert(wrapped.data.end(), cmac->begin(), cmac->begin() + 8);
  return wrapped;
}

void SecureChannel::close() { session_.reset(); }  // SecretBytes wipe themselves

}  // namespace vx::scp03
