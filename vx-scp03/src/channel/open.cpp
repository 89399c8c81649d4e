/*
 * Opens a channel: it draws a host challenge, sends INITIALIZE UPDATE, splits the answer into its
 * fields and passes both challenges on to authenticate(), which finishes the handshake. The result
 * of the first step is a PendingChannel, which holds no keys. The open() overloads run both steps
 * in order, and open_plain() first selects the default application on the card session. The first
 * failure ends the sequence and is returned as an ScpError.
 */
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>

#include <fmt/format.h>

#include "vx/scp03/channel.hpp"
#include "vx/scp03/commands.hpp"
#include "vx/scp03/key_set.hpp"

namespace vx::scp03 {

// Fixed layout: 10 bytes of diversification data, 3 single bytes, then 8 of challenge and 8 of
// cryptogram, 29 in all. Three more bytes, if present, are the sequence counter.
std::expected<InitUpdateResponse, std::string> parse_initialize_update(ByteView data) {
  if (data.size() < 29) return std::unexpected(fmt::format("response too short: {} bytes", data.size()));
  InitUpdateResponse out;
  std::copy_n(data.begin(), 10, out.diversification_data.begin());
  out.key_version = data[10];
  out.scp_id = data[11];
  out.i_parameter = data[12];
  std::copy_n(data.begin() + 13, 8, out.card_challenge.begin());
  std::copy_n(data.begin() + 21, 8, out.card_cryptogram.begin());
  // A response of 30 or 31 bytes is accepted too, but its tail is too short for a counter and is
  // left unread, with has_sequence_counter not set here.
  if (data.size() >= 32) {
    std::copy_n(data.begin() + 29, 3, out.sequence_counter.begin());
    out.has_sequence_counter = true;
  }
  return out;
}

std::expected<Challenge, ScpError> host_challenge() {
  Challenge challenge{};
  // RAND_bytes reports success with exactly 1. Any other result must stop the opening, since the
  // zeroed challenge would be the same each time.
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
    return std::unexpected(ScpError::entropy(fmt::format("OS Error: {}", ERR_get_error())));
  }
  return challenge;
}

std::expected<PendingChannel, ScpError> initialize_update(const transport::Exchange& exchange,
                                                          std::uint8_t key_version, const ChallengeSource& challenge) {
  // The challenge is drawn first, so when its source fails nothing has been sent to the card.
  const auto host = challenge();
  if (!host) return std::unexpected(host.error());

  const auto response = exchange(initialize_update(key_version, *host));
  if (!response) return std::unexpected(ScpError::from_transport(response.error()));
  if (!response->status.is_success()) {
    return std::unexpected(
        ScpError::rejected(ChannelCommand::InitializeUpdate, response->status.sw1(), response->status.sw2()));
  }
  const auto parsed = parse_initialize_update(response->data);
  if (!parsed) return std::unexpected(ScpError::malformed("malformed initialize-update response: " + parsed.error()));
  // The host challenge is kept beside the response because the session keys and both cryptograms
  // are computed over the two challenges together.
  return PendingChannel{*host, *parsed};
}

std::expected<SecureChannel, ScpError> open(const transport::Exchange& exchange, std::uint8_t key_version,
                                            const StaticKeySet& keys, std::uint8_t security_level,
                                            const ChallengeSource& challenge) {
  const auto pending = initialize_update(exchange, key_version, challenge);
  if (!pending) return std::unexpected(pending.error());
  return authenticate(exchange, *pending, keys, security_level);
}

// The temporary key set outlives the whole handshake, as it is destroyed only when the full return
// expression has been evaluated.
std::expected<SecureChannel, ScpError> open(const transport::Exchange& exchange, std::uint8_t key_version,
                                            ByteView k_enc, ByteView k_mac, std::uint8_t security_level,
                                            const ChallengeSource& challenge) {
  return open(exchange, key_version, MemoryKeySet(SecretBytes(k_enc), SecretBytes(k_mac), SecretBytes()),
              security_level, challenge);
}

std::expected<SecureChannel, ScpError> open_plain(transport::CardSession& session, const StaticKeySet& keys,
                                                  const ChallengeSource& challenge) {
  // SELECT goes out before any channel exists, so it is sent unwrapped. If it is refused, no
  // challenge is drawn.
  const auto selected = session.transmit(select_default());
  if (!selected) return std::unexpected(ScpError::from_transport(selected.error()));
  if (!selected->status.is_success()) {
    return std::unexpected(
        ScpError::rejected(ChannelCommand::SelectIsd, selected->status.sw1(), selected->status.sw2()));
  }
  // Even at this level the handshake is complete: both cryptograms are exchanged and EXTERNAL
  // AUTHENTICATE carries a MAC.
  return open(session.exchange(), 0x00, keys, kLevelNone, challenge);
}

std::expected<SecureChannel, ScpError> open_plain(transport::CardSession& session, ByteView k_enc, ByteView k_mac,
                                                  const ChallengeSource& challenge) {
  return open_plain(session, MemoryKeySet(SecretBytes(k_enc), SecretBytes(k_mac), SecretBytes()), challenge);
}

}  // namespace vx::scp03
