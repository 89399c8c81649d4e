// The second step of opening a channel: the card cryptogram check and EXTERNAL AUTHENTICATE,
// the one place where that command is built.
#include <initializer_list>

#include "vx/scp03/aes.hpp"
#include "vx/scp03/channel.hpp"
#include "vx/scp03/key_set.hpp"

namespace vx::scp03 {
namespace {

// The offending size travels with the error, so that its text can say "key must be 16 bytes, not
// 24".
ScpCryptoError key_length(std::size_t size) { return ScpCryptoError{ScpCryptoError::Kind::KeyLength, size}; }

// KeyLength for the first key that is not 16 bytes.
std::expected<void, ScpError> check_key_lengths(std::initializer_list<ByteView> keys) {
  // The keys are taken in the order given and the first bad one ends the check, so a later bad key
  // is not reported.
  for (const ByteView key : keys) {
    if (key.size() != kKeyLength) return std::unexpected(ScpError::from_crypto(key_length(key.size())));
  }
  return {};
}

}  // namespace

std::expected<void, ScpCryptoError> check_card_cryptogram(const PendingChannel& pending, ByteView s_mac) {
  // The length is settled before any CMAC is computed: prf() turns a failed CMAC into a zero
  // block, so a key of the wrong size would otherwise surface as a cryptogram mismatch instead of
  // KeyLength.
  if (s_mac.size() != kKeyLength) return std::unexpected(key_length(s_mac.size()));
  const Challenge& card = pending.response.card_challenge;
  Cryptogram expected = card_cryptogram(s_mac, pending.host_challenge, card);
  // The comparison takes the same time wherever the bytes differ, and its result is kept so that
  // the expected value can be wiped on both paths before returning.
  const bool verified = equal_constant_time(expected, pending.response.card_cryptogram);
  wipe(expected);
  if (!verified) return std::unexpected(ScpCryptoError{ScpCryptoError::Kind::CardCryptogram});
  return {};
}

// Derives the session keys from both challenges and hands them to the overload that talks to the
// card. Both challenges must come from the same INITIALIZE UPDATE exchange, or the cryptograms
// will not match.
std::expected<SecureChannel, ScpError> authenticate(const transport::Exchange& exchange,
                                                    const PendingChannel& pending, const StaticKeySet& keys,
                                                    std::uint8_t security_level) {
  auto session = keys.session_keys(pending.host_challenge, pending.response.card_challenge);
  if (!session) return std::unexpected(std::move(session.error()));
  return authenticate(exchange, pending, std::move(*session), security_level);
}

// Wraps copies of the two keys in a key set that lives until the call returns. Its K-DEK is empty,
// which is enough here because session_keys() does not use that key.
std::expected<SecureChannel, ScpError> authenticate(const transport::Exchange& exchange,
                                                    const PendingChannel& pending, ByteView k_enc, ByteView k_mac,
                                                    std::uint8_t security_level) {
  return authenticate(exchange, pending, MemoryKeySet(SecretBytes(k_enc), SecretBytes(k_mac), SecretBytes()),
                      security_level);
}

std::expected<SecureChannel, ScpError> authenticate(const transport::Exchange& exchange,
                                                    const PendingChannel& pending, SessionKeys keys,
                                                    std::uint8_t security_level) {
  // Session keys can come from any StaticKeySet, or straight from the caller, so their lengths are
  // checked here once more.
  if (auto checked = check_key_lengths({keys.s_enc.view(), keys.s_mac.view(), keys.s_rmac.view()}); !checked) {
    return std::unexpected(checked.error());
  }
  // The card must prove that it holds the same keys before the host cryptogram is computed or
  // sent.
  if (auto checked = check_card_cryptogram(pending, keys.s_mac.view()); !checked) {
    return std::unexpected(ScpError::from_crypto(checked.error()));  // `keys` wipe themselves
  }

  // 84 82 <level> 00 10 <host cryptogram> <C-MAC over a zero chaining value>
  Cryptogram host_value = host_cryptogram(keys.s_mac.view(), pending.host_challenge, pending.response.card_challenge);
  const CommandApdu external_authenticate{0x84, 0x82, security_level, 0x00,
                                          Bytes(host_value.begin(), host_value.end()), std::nullopt};
  wipe(host_value);

  // The session is set up before the card has accepted it, because mac() signs with the session's
  // S-MAC key and stores the chaining value there.
  SecureChannel channel;
  channel.session_.emplace(SecureChannel::Session{std::move(keys)});
  channel.session_->security_level = security_level;
  // mac() is called directly because wrap() would return the command unsigned at a level without
  // C-MAC. The 8-byte cryptogram plus the 8-byte MAC give the length byte 0x10, and the full CMAC
  // stays behind as the chaining value for the next command.
  const auto wrapped = channel.mac(external_authenticate, true);
  if (!wrapped) return std::unexpected(ScpError::from_crypto(wrapped.error()));  // `channel` wipes on return

  // On a transport failure or a refusal the local channel is dropped with its keys, so a caller
  // gets a channel only after a success status.
  const auto response = exchange(*wrapped);
  if (!response) return std::unexpected(ScpError::from_transport(response.error()));
  if (!response->status.is_success()) {
    return std::unexpected(
        ScpError::rejected(ChannelCommand::ExternalAuthenticate, response->status.sw1(), response->status.sw2()));
  }
  channel.key_version_ = pending.response.key_version;
  channel.sequence_counter_ = pending.response.sequence_counter;
  return channel;
}

}  // namespace vx::scp03
