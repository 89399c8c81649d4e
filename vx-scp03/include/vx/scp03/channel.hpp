// The SCP03 secure channel: opening it in two steps (INITIALIZE UPDATE, then the card
// cryptogram check and EXTERNAL AUTHENTICATE), wrapping commands for its security level
// (C-MAC, C-DECRYPTION) and closing it. Wrapping is a pure transform of channel state and
// command; sending is the caller's.
//
// Opening with the card's static keys, in one go:
//   open(exchange, key_version, keys, level)
// is initialize_update(exchange, key_version) and then authenticate(exchange, pending, keys,
// level), which has the key set (key_set.hpp: in memory, or in a token) derive the session
// keys. The forms with K-ENC and K-MAC as bytes are the same with a MemoryKeySet.
//
// A flow whose session keys come from a key server holds no static keys and stops between
// the two steps:
//   1. INITIALIZE UPDATE: `initialize_update(exchange, 0x00, challenge)`, or the caller's own
//      transmit of the command kept as `PendingChannel{host, *parse_initialize_update(data)}`
//      (`response.has_sequence_counter` says whether the answer had the 32 bytes of a fob).
//   2. The pending step's key version, challenges, card cryptogram and sequence counter go to
//      the key server, which answers with S-ENC, S-MAC and S-RMAC.
//   3. `check_card_cryptogram(pending, s_mac)` tells whether the server's keys are the card's.
//   4. `authenticate(exchange, pending, SessionKeys{s_enc, s_mac, s_rmac}, kLevelCMac)` checks
//      the cryptogram again (it never sends a host cryptogram for the wrong keys), sends the
//      MACed EXTERNAL AUTHENTICATE and returns the channel, holding those keys and the key
//      version and sequence counter of the pending step.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "vx/base/secret_bytes.hpp"
#include "vx/scp03/derive.hpp"
#include "vx/scp03/errors.hpp"
#include "vx/transport/apdu.hpp"
#include "vx/transport/card_session.hpp"
#include "vx/transport/exchange.hpp"

namespace vx::scp03 {

using transport::CommandApdu;

inline constexpr std::uint8_t kLevelNone = 0x00;
inline constexpr std::uint8_t kLevelCMac = 0x01;
inline constexpr std::uint8_t kLevelCDecryption = 0x02;
// Largest data field a MACed short command can carry before its 8 MAC bytes.
inline constexpr std::size_t kMaxWrappedData = 247;
// The length of every SCP03 key here, static or session (AES-128).
inline constexpr std::size_t kKeyLength = 16;

struct InitUpdateResponse {
  std::array<std::uint8_t, 10> diversification_data{};
  std::uint8_t key_version = 0;
  std::uint8_t scp_id = 0;
  std::uint8_t i_parameter = 0;
  Challenge card_challenge{};
  Cryptogram card_cryptogram{};
  std::array<std::uint8_t, 3> sequence_counter{};  // 00 00 00 when the response has under 32 bytes
  bool has_sequence_counter = false;               // the response had 32 bytes or more
};

// Fewer than 29 bytes: "response too short: {n} bytes".
[[nodiscard]] std::expected<InitUpdateResponse, std::string> parse_initialize_update(ByteView data);

// 8 bytes from the operating system's random source, or the Entropy error.
[[nodiscard]] std::expected<Challenge, ScpError> host_challenge();
using ChallengeSource = std::function<std::expected<Challenge, ScpError>()>;

// The three session keys of a channel, 16 bytes each. They wipe themselves.
struct SessionKeys {
  SecretBytes s_enc;
  SecretBytes s_mac;
  SecretBytes s_rmac;

  [[nodiscard]] SessionKeys clone() const { return {s_enc.clone(), s_mac.clone(), s_rmac.clone()}; }
};

// What the first step left for the second: the host challenge that was sent and the card's
// parsed answer. Holds no key material; copying it is free.
struct PendingChannel {
  Challenge host_challenge{};
  InitUpdateResponse response;
};

class SecureChannel;
class StaticKeySet;

// Step 1: draws the host challenge from `challenge`, sends INITIALIZE UPDATE with
// `key_version` through `exchange` and parses the answer. Errors: the challenge source's
// (Entropy) before anything is sent; Transport; CardRejected "INITIALIZE UPDATE" for a status
// other than success; MalformedInitUpdate for an answer under 29 bytes.
[[nodiscard]] std::expected<PendingChannel, ScpError> initialize_update(
    const transport::Exchange& exchange, std::uint8_t key_version, const ChallengeSource& challenge = host_challenge);

// Whether the card cryptogram of `pending` is the one computed with session key `s_mac`.
// KeyLength when `s_mac` is not 16 bytes, CardCryptogram when it does not match. Nothing is sent.
[[nodiscard]] std::expected<void, ScpCryptoError> check_card_cryptogram(const PendingChannel& pending, ByteView s_mac);

// Step 2 with the card's static keys: has `keys` derive the session keys, checks the card
// cryptogram and sends EXTERNAL AUTHENTICATE at `security_level`, MACed with a zero chaining
// value. Errors: Crypto KeyLength (a static key not 16 bytes) or CardCryptogram, Keys (the key
// set failed), all before anything is sent; Transport; CardRejected "EXTERNAL AUTHENTICATE".
// The derived keys are wiped on every failure.
[[nodiscard]] std::expected<SecureChannel, ScpError> authenticate(const transport::Exchange& exchange,
                                                                  const PendingChannel& pending,
                                                                  const StaticKeySet& keys,
                                                                  std::uint8_t security_level);
[[nodiscard]] std::expected<SecureChannel, ScpError> authenticate(const transport::Exchange& exchange,
                                                                  const PendingChannel& pending, ByteView k_enc,
                                                                  ByteView k_mac, std::uint8_t security_level);
// Step 2 with session keys derived elsewhere (a key server that holds the static keys hands
// out only these): the same checks, texts and EXTERNAL AUTHENTICATE, the keys checked for
// their length (KeyLength) and the card cryptogram checked with `keys.s_mac`. The channel
// takes the keys; on a failure they are wiped.
[[nodiscard]] std::expected<SecureChannel, ScpError> authenticate(const transport::Exchange& exchange,
                                                                  const PendingChannel& pending, SessionKeys keys,
                                                                  std::uint8_t security_level);

class SecureChannel {
 public:
  SecureChannel() = default;
  SecureChannel(SecureChannel&& other) noexcept;
  SecureChannel& operator=(SecureChannel&& other) noexcept;
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;
  ~SecureChannel() { close(); }

  // Every command after EXTERNAL AUTHENTICATE, in the order they are sent.
  [[nodiscard]] std::expected<CommandApdu, ScpCryptoError> wrap(const CommandApdu& command);
  // Drops the session and wipes its keys.
  void close();

  [[nodiscard]] bool established() const { return session_.has_value(); }
  // The card's key version and sequence counter from INITIALIZE UPDATE.
  [[nodiscard]] std::uint8_t key_version() const { return key_version_; }
  [[nodiscard]] const std::array<std::uint8_t, 3>& sequence_counter() const { return sequence_counter_; }
  // The session keys of the open session: those `authenticate` derived from the static keys,
  // or those it was handed. nullptr while no session is open: before authentication, after
  // close(), and in a channel that was moved from. The keys stay owned by the channel: the
  // pointer is valid until the channel is closed, reassigned, moved from or destroyed, and a
  // caller that needs them longer takes its own copies with SecretBytes::clone().
  [[nodiscard]] const SessionKeys* session_keys() const { return session_ ? &session_->keys : nullptr; }

 private:
  friend std::expected<SecureChannel, ScpError> authenticate(const transport::Exchange& exchange,
                                                             const PendingChannel& pending, SessionKeys keys,
                                                             std::uint8_t security_level);

  struct Session {
    SessionKeys keys;
    std::array<std::uint8_t, 16> mac_chaining{};
    std::uint64_t enc_counter = 0;
    std::uint8_t security_level = 0;
  };

  std::expected<CommandApdu, ScpCryptoError> mac(const CommandApdu& command, bool zero_chaining);

  std::optional<Session> session_;
  std::uint8_t key_version_ = 0;
  std::array<std::uint8_t, 3> sequence_counter_{};
};

// Opens a channel through `exchange` with the static keys: initialize_update, then
// authenticate at `security_level`.
[[nodiscard]] std::expected<SecureChannel, ScpError> open(const transport::Exchange& exchange,
                                                          std::uint8_t key_version, const StaticKeySet& keys,
                                                          std::uint8_t security_level,
                                                          const ChallengeSource& challenge = host_challenge);
[[nodiscard]] std::expected<SecureChannel, ScpError> open(const transport::Exchange& exchange,
                                                          std::uint8_t key_version, ByteView k_enc,
                                                          ByteView k_mac, std::uint8_t security_level,
                                                          const ChallengeSource& challenge = host_challenge);
// Selects the default application, then opens with key version 00 and level 00 through the
// session's plain transmit.
[[nodiscard]] std::expected<SecureChannel, ScpError> open_plain(transport::CardSession& session,
                                                                const StaticKeySet& keys,
                                                                const ChallengeSource& challenge = host_challenge);
[[nodiscard]] std::expected<SecureChannel, ScpError> open_plain(transport::CardSession& session, ByteView k_enc,
                                                                ByteView k_mac,
                                                                const ChallengeSource& challenge = host_challenge);

}  // namespace vx::scp03
