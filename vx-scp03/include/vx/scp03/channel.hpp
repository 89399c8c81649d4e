// The SCP03 secure channel: opening it (INITIALIZE UPDATE, card cryptogram check, EXTERNAL
// AUTHENTICATE), wrapping commands for its security level (C-MAC, C-DECRYPTION) and closing
// it. Wrapping is a pure transform of channel state and command; sending is the caller's.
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

struct InitUpdateResponse {
  std::array<std::uint8_t, 10> diversification_data{};
  std::uint8_t key_version = 0;
  std::uint8_t scp_id = 0;
  std::uint8_t i_parameter = 0;
  Challenge card_challenge{};
  Cryptogram card_cryptogram{};
  std::array<std::uint8_t, 3> sequence_counter{};  // 00 00 00 when the response has under 32 bytes
};

// Fewer than 29 bytes: "response too short: {n} bytes".
[[nodiscard]] std::expected<InitUpdateResponse, std::string> parse_initialize_update(ByteView data);

// 8 bytes from the operating system's random source, or the Entropy error.
[[nodiscard]] std::expected<Challenge, ScpError> host_challenge();
using ChallengeSource = std::function<std::expected<Challenge, ScpError>()>;

struct Scp03Session {
  SecretBytes session_enc;
  SecretBytes session_mac;
  SecretBytes session_rmac;
  std::array<std::uint8_t, 16> mac_chaining{};
  std::uint64_t enc_counter = 0;
  std::uint8_t security_level = 0;
};

class SecureChannel {
 public:
  SecureChannel() = default;
  SecureChannel(SecureChannel&& other) noexcept;
  SecureChannel& operator=(SecureChannel&& other) noexcept;
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;
  ~SecureChannel() { close(); }

  // Derives the session keys, checks the card's cryptogram and stores a fresh session
  // (replacing and wiping any earlier one). Returns EXTERNAL AUTHENTICATE, not yet MACed.
  // On a mismatch the derived keys are wiped and the channel is left as it was.
  [[nodiscard]] std::expected<CommandApdu, ScpCryptoError> begin_session(ByteView k_enc, ByteView k_mac,
                                                                         const Challenge& host,
                                                                         const Challenge& card,
                                                                         const Cryptogram& card_cryptogram,
                                                                         std::uint8_t security_level);
  // Stores a session whose keys were derived elsewhere (a key server that holds the card's
  // static keys hands out only the session keys), replacing and wiping any earlier one; the
  // MAC chaining value and the counter start at zero. Keys other than 16 bytes: NotEstablished,
  // and the channel is left as it was.
  [[nodiscard]] std::expected<void, ScpCryptoError> adopt_session(SecretBytes s_enc, SecretBytes s_mac,
                                                                  SecretBytes s_rmac, std::uint8_t security_level);
  // C-MAC with a zero chaining value; used once, for EXTERNAL AUTHENTICATE.
  [[nodiscard]] std::expected<CommandApdu, ScpCryptoError> wrap_first(const CommandApdu& command);
  // Every later command, in the order they are sent.
  [[nodiscard]] std::expected<CommandApdu, ScpCryptoError> wrap(const CommandApdu& command);
  // Drops the session and wipes its keys.
  void close();

  [[nodiscard]] bool established() const { return session_.has_value(); }
  [[nodiscard]] std::uint8_t key_version() const { return key_version_; }
  [[nodiscard]] const std::array<std::uint8_t, 3>& sequence_counter() const { return sequence_counter_; }
  // For inspection in tests: the live session, if any.
  [[nodiscard]] const Scp03Session* session() const { return session_ ? &*session_ : nullptr; }

  void set_card_data(std::uint8_t key_version, const std::array<std::uint8_t, 3>& sequence_counter) {
    key_version_ = key_version;
    sequence_counter_ = sequence_counter;
  }

 private:
  std::expected<CommandApdu, ScpCryptoError> mac(const CommandApdu& command, bool zero_chaining);

  std::optional<Scp03Session> session_;
  std::uint8_t key_version_ = 0;
  std::array<std::uint8_t, 3> sequence_counter_{};
};

// Opens a channel through `exchange`: INITIALIZE UPDATE with key version `key_version`,
// the cryptogram check, and EXTERNAL AUTHENTICATE at `security_level`.
[[nodiscard]] std::expected<SecureChannel, ScpError> open(const transport::Exchange& exchange,
                                                          std::uint8_t key_version, ByteView k_enc,
                                                          ByteView k_mac, std::uint8_t security_level,
                                                          const ChallengeSource& challenge = host_challenge);
// Selects the default application, then opens with key version 00 and level 00 through the
// session's plain transmit.
[[nodiscard]] std::expected<SecureChannel, ScpError> open_plain(transport::CardSession& session, ByteView k_enc,
                                                                ByteView k_mac,
                                                                const ChallengeSource& challenge = host_challenge);

}  // namespace vx::scp03
