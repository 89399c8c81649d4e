// The errors of the secure channel: the cryptographic layer's (`ScpCryptoError`) and those
// of opening a channel (`ScpError`), each with its fixed text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vx/transport/errors.hpp"

namespace vx::scp03 {

struct ScpCryptoError {
  enum class Kind : std::uint8_t {
    NotEstablished,
    CardCryptogram,
    ResponseMac,
    Padding,
    TooLarge,
    CounterOverflow,
    KeyLength,  // a static or session key that is not 16 bytes
  };
  Kind kind = Kind::NotEstablished;
  std::size_t data_length = 0;  // TooLarge: the command's data bytes; KeyLength: the key's bytes

  // "SCP03 channel not established", "card cryptogram verification failed", ...,
  // "key must be 16 bytes, not {data_length}"

  [[nodiscard]] std::string text() const;
  bool operator==(const ScpCryptoError&) const = default;
};

// The commands of opening a channel, the ones a card can refuse.
enum class ChannelCommand : std::uint8_t { SelectIsd, InitializeUpdate, ExternalAuthenticate };

// "SELECT ISD", "INITIALIZE UPDATE", "EXTERNAL AUTHENTICATE": the command as a refusal's text names it.
[[nodiscard]] std::string_view channel_command_label(ChannelCommand command);

struct ScpError {
  // Keys: the static key set could not compute the session keys (a token that failed).
  enum class Kind : std::uint8_t { Transport, Crypto, CardRejected, Entropy, MalformedInitUpdate, Keys };
  Kind kind = Kind::Transport;
  transport::TransportError transport;  // Transport
  ScpCryptoError crypto;                // Crypto
  ChannelCommand command = ChannelCommand::SelectIsd;  // CardRejected: the command refused
  std::uint8_t sw1 = 0;
  std::uint8_t sw2 = 0;
  std::string detail;  // Entropy, MalformedInitUpdate, Keys

  [[nodiscard]] static ScpError from_transport(transport::TransportError error);
  [[nodiscard]] static ScpError from_crypto(ScpCryptoError error);
  [[nodiscard]] static ScpError rejected(ChannelCommand command, std::uint8_t sw1, std::uint8_t sw2);
  [[nodiscard]] static ScpError entropy(std::string detail);
  [[nodiscard]] static ScpError malformed(std::string detail);
  [[nodiscard]] static ScpError keys(std::string detail);

  // "transport: {error}", "scp03: {error}", "card rejected ({command label}): SW {sw1:02X}{sw2:02X}",
  // "entropy: {text}", "malformed INITIALIZE UPDATE response: {text}", "keys: {text}"
  [[nodiscard]] std::string text() const;
};

}  // namespace vx::scp03
