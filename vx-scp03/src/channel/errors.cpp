/*
 * Builds the channel's errors and turns them into message text. Each factory sets a kind and just
 * the fields that belong to it, and text() picks the fields to read by that kind, so the two must
 * be changed together. An ScpError can carry a transport or crypto error inside it, whose own text
 * is then added behind a prefix.
 */
#include "vx/scp03/errors.hpp"

#include <fmt/format.h>

namespace vx::scp03 {

// data_length has two meanings: the command's data size for TooLarge and the key's size for
// KeyLength. The other kinds leave it out of their text.
std::string ScpCryptoError::text() const {
  switch (kind) {
    case Kind::NotEstablished: return "SCP03 channel not established";
    case Kind::CardCryptogram: return "card cryptogram verification failed";
    case Kind::ResponseMac: return "response MAC verification failed";
    case Kind::Padding: return "invalid padding after SCP03 decryption";
    case Kind::TooLarge: return fmt::format("command data too large for short APDU ({} bytes)", data_length);
    case Kind::CounterOverflow: return "SCP03 encryption counter overflow";
    case Kind::KeyLength: return fmt::format("key must be 16 bytes, not {}", data_length);
  }
  // Reached only when kind holds a value outside the enumerators. The switch has no default, so a
  // compiler can warn when a new kind lacks a case.
  return "SCP03 channel not established";
}

std::string_view channel_command_label(ChannelCommand command) {
  switch (command) {
    case ChannelCommand::SelectIsd: return "SELECT ISD";
    case ChannelCommand::InitializeUpdate: return "INITIALIZE UPDATE";
    case ChannelCommand::ExternalAuthenticate: return "EXTERNAL AUTHENTICATE";
  }
  return "SELECT ISD";
}

ScpError ScpError::from_transport(transport::TransportError error) {
  ScpError out;
  out.kind = Kind::Transport;
  out.transport = std::move(error);
  return out;
}

ScpError ScpError::from_crypto(ScpCryptoError error) {
  ScpError out;
  out.kind = Kind::Crypto;
  out.crypto = error;
  return out;
}

// The status word is kept as its two bytes and joined in text(): 0x69 and 0x82 after EXTERNAL
// AUTHENTICATE read "card rejected (EXTERNAL AUTHENTICATE): SW 6982".
ScpError ScpError::rejected(ChannelCommand command, std::uint8_t sw1, std::uint8_t sw2) {
  ScpError out;
  out.kind = Kind::CardRejected;
  out.command = command;
  out.sw1 = sw1;
  out.sw2 = sw2;
  return out;
}

ScpError ScpError::entropy(std::string detail) {
  ScpError out;
  out.kind = Kind::Entropy;
  out.detail = std::move(detail);
  return out;
}

ScpError ScpError::malformed(std::string detail) {
  ScpError out;
  out.kind = Kind::MalformedInitUpdate;
  out.detail = std::move(detail);
  return out;
}

ScpError ScpError::keys(std::string detail) {
  ScpError out;
  out.kind = Kind::Keys;
  out.detail = std::move(detail);
  return out;
}

// The fields of other kinds are ignored here, so an error built by hand must set the field that
// its kind reads.
std::string ScpError::text() const {
  switch (kind) {
    case Kind::Transport: return "transport: " + transport.text();
    case Kind::Crypto: return "scp03: " + crypto.text();
    case Kind::CardRejected:
      return fmt::format("card rejected ({}): SW {:02X}{:02X}", channel_command_label(command), sw1, sw2);
    case Kind::Entropy: return "entropy: " + detail;
    case Kind::MalformedInitUpdate: return "malformed INITIALIZE UPDATE response: " + detail;
    case Kind::Keys: return "keys: " + detail;
  }
  return "transport: " + transport.text();
}

}  // namespace vx::scp03
