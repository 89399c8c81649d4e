/*
 * Builds provisioning errors, renders them as text and holds the two spellings of each stage. The
 * factories go through make, which fills kind and detail, and some then add what their kind needs
 * for later classification: a transport kind, a crypto kind, or a stage with a status word.
 * from_channel routes a secure-channel error to the matching factory, and text() picks the prefix
 * by kind.
 */
#include <fmt/format.h>

#include "vx/provision/error.hpp"
#include "vx/provision/stage.hpp"

namespace vx::provision {
namespace {

// The wire spelling goes into log lines and rejection texts.
struct StageNames {
  std::string_view variant;
  std::string_view wire;
};

// Indexed by the numeric value of ProvisioningStage, so the rows must keep the enum's order; a new
// stage needs its row at the same position or later stages get the wrong names.
constexpr StageNames kStages[] = {
    {"ReadUid", "READ_UID"},
    {"FetchKeys", "FETCH_KEYS"},
    {"InitializeUpdate", "INITIALIZE_UPDATE"},
    {"ExternalAuthenticate", "EXTERNAL_AUTHENTICATE"},
    {"SleepModeConfig", "SLEEP_MODE_CONFIG"},
    {"PayloadDelivery", "PAYLOAD_DELIVERY"},
    {"LifecycleTransition", "LIFECYCLE_TRANSITION"},
    {"PostPersonalization", "POST_PERSONALIZATION"},
};

ProvisionError make(ProvisionError::Kind kind, std::string detail) {
  ProvisionError error;
  error.kind = kind;
  error.detail = std::move(detail);
  return error;
}

}  // namespace

// The stage must be a declared enumerator, since its value indexes the table directly.
std::string_view variant_name(ProvisioningStage stage) { return kStages[static_cast<std::size_t>(stage)].variant; }
std::string_view wire_name(ProvisioningStage stage) { return kStages[static_cast<std::size_t>(stage)].wire; }

// The kind is kept beside the finished text so that error_kind can classify the error without
// parsing it.
ProvisionError ProvisionError::transport(const transport::TransportError& error) {
  ProvisionError made = make(Kind::Transport, error.text());
  made.transport_kind = error.kind;
  return made;
}
ProvisionError ProvisionError::source(const source::SourceError& error) { return make(Kind::Source, error.text()); }
ProvisionError ProvisionError::scp03(const scp03::ScpCryptoError& error) {
  ProvisionError made = make(Kind::Scp03, error.text());
  made.crypto = error.kind;
  return made;
}
ProvisionError ProvisionError::malformed_init_update(std::string text) {
  return make(Kind::MalformedInitUpdate, std::move(text));
}
ProvisionError ProvisionError::sleep_mode(std::string text) { return make(Kind::SleepMode, std::move(text)); }
ProvisionError ProvisionError::invalid_input(std::string text) { return make(Kind::InvalidInput, std::move(text)); }
ProvisionError ProvisionError::entropy(std::string text) { return make(Kind::Entropy, std::move(text)); }
ProvisionError ProvisionError::key_server(std::string text) { return make(Kind::KeyServer, std::move(text)); }
ProvisionError ProvisionError::static_keys(std::string text) { return make(Kind::StaticKeys, std::move(text)); }

// Leaves detail empty because text() composes this message from stage and status: PayloadDelivery
// with 6A 80 starts "card rejected command (PAYLOAD_DELIVERY): 6A 80".
ProvisionError ProvisionError::card_rejected(ProvisioningStage stage, transport::StatusWord status) {
  ProvisionError error = make(Kind::CardRejected, {});
  error.stage = stage;
  error.status = status;
  return error;
}

ProvisionError ProvisionError::from_channel(const scp03::ScpError& error) {
  using ScpKind = scp03::ScpError::Kind;
  switch (error.kind) {
    case ScpKind::Transport: return transport(error.transport);
    case ScpKind::Crypto: return scp03(error.crypto);
    // The stage follows the refused command: INITIALIZE UPDATE has its own, and any other command
    // counts as EXTERNAL AUTHENTICATE.
    case ScpKind::CardRejected:
      return card_rejected(error.command == scp03::ChannelCommand::InitializeUpdate
                               ? ProvisioningStage::InitializeUpdate
                               : ProvisioningStage::ExternalAuthenticate,
                           transport::classify(error.sw1, error.sw2));
    case ScpKind::Entropy: return entropy(error.detail);
    case ScpKind::MalformedInitUpdate: return malformed_init_update(error.detail);
    case ScpKind::Keys: return static_keys(error.detail);
  }
  // Reached only when kind holds none of the values listed above, as each case returns.
  return transport(error.transport);
}

std::string ProvisionError::text() const {
  switch (kind) {
    case Kind::Transport: return "transport error: " + detail;
    case Kind::Source: return "source error: " + detail;
    case Kind::Scp03: return "scp03 error: " + detail;
    case Kind::MalformedInitUpdate: return "malformed initialize-update response: " + detail;
    case Kind::SleepMode: return "sleep-mode config step failed: " + detail;
    case Kind::InvalidInput: return "invalid provisioning input: " + detail;
    case Kind::CardRejected: return fmt::format("card rejected command ({}): {}", wire_name(stage), status.display());
    case Kind::Entropy: return "entropy source unavailable: " + detail;
    case Kind::KeyServer: return "ulvo error: " + detail;
    case Kind::StaticKeys: return "static keys: " + detail;
  }
  return detail;
}

}  // namespace vx::provision
