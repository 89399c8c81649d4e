// The one error type of the provisioning engine; its text is what the operator and the
// audit record see.
#pragma once

#include <cstdint>
#include <string>

#include "vx/provision/error_kind.hpp"
#include "vx/provision/stage.hpp"
#include "vx/scp03/errors.hpp"
#include "vx/source/provisioning_input.hpp"
#include "vx/transport/errors.hpp"
#include "vx/transport/status_word.hpp"

namespace vx::provision {

struct ProvisionError {
  enum class Kind : std::uint8_t {
    Transport,
    Source,
    Scp03,
    MalformedInitUpdate,
    SleepMode,
    InvalidInput,
    CardRejected,
    Entropy,
    KeyServer,
    StaticKeys,  // the station's key set could not compute (a token that failed)
  };
  Kind kind = Kind::InvalidInput;
  std::string detail;  // the payload's own text
  ProvisioningStage stage = ProvisioningStage::ReadUid;  // CardRejected only
  transport::StatusWord status;                          // CardRejected only
  scp03::ScpCryptoError::Kind crypto = scp03::ScpCryptoError::Kind::NotEstablished;  // Scp03 only
  transport::TransportError::Kind transport_kind = transport::TransportError::Kind::Io;  // Transport only

  [[nodiscard]] static ProvisionError transport(const transport::TransportError& error);
  [[nodiscard]] static ProvisionError source(const source::SourceError& error);
  [[nodiscard]] static ProvisionError scp03(const scp03::ScpCryptoError& error);
  [[nodiscard]] static ProvisionError malformed_init_update(std::string text);
  [[nodiscard]] static ProvisionError sleep_mode(std::string text);
  [[nodiscard]] static ProvisionError invalid_input(std::string text);
  [[nodiscard]] static ProvisionError card_rejected(ProvisioningStage stage, transport::StatusWord status);
  [[nodiscard]] static ProvisionError entropy(std::string text);
  [[nodiscard]] static ProvisionError key_server(std::string text);
  [[nodiscard]] static ProvisionError static_keys(std::string text);
  // A failure to open the secure channel, kind by kind.
  [[nodiscard]] static ProvisionError from_channel(const scp03::ScpError& error);

  // The card's cryptogram did not verify: its keys are not the ones used. Such a failure is
  // never repeated on the fob (a card manager may count failed authentications and lock).
  [[nodiscard]] bool keys_differ() const {
    return kind == Kind::Scp03 && crypto == scp03::ScpCryptoError::Kind::CardCryptogram;
  }

  // What the operator has to act on: keys that differ, a fob past personalization (69 85
  // while its payload or lifecycle is written), a lifted fob, the container's input, ...
  [[nodiscard]] ErrorKind error_kind() const;

  // "transport error: ...", "card rejected command (PAYLOAD_DELIVERY): 6A 80 (incorrect values in data field)", ...
  [[nodiscard]] std::string text() const;
};

}  // namespace vx::provision
