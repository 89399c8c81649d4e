#include "vx/provision/error_kind.hpp"

#include "vx/provision/error.hpp"

namespace vx::provision {
namespace {

ErrorKind crypto_kind(scp03::ScpCryptoError::Kind kind) {
  using Crypto = scp03::ScpCryptoError::Kind;
  switch (kind) {
    case Crypto::CardCryptogram: return ErrorKind::KeysDiffer;
    case Crypto::KeyLength: return ErrorKind::Setup;  // a static key of the profile is not 16 bytes
    case Crypto::NotEstablished:
    case Crypto::ResponseMac:
    case Crypto::Padding:
    case Crypto::TooLarge:
    case Crypto::CounterOverflow: break;
  }
  return ErrorKind::Card;
}

// The stages at which a fob in FACTORY refuses to be written (69 85, conditions of use not
// satisfied): its payload and lifecycle are written only once, before FACTORY.
bool writes_personalization(ProvisioningStage stage) {
  return stage == ProvisioningStage::PayloadDelivery || stage == ProvisioningStage::LifecycleTransition;
}

}  // namespace

ErrorKind error_kind(const transport::TransportError& error) {
  using Kind = transport::TransportError::Kind;
  switch (error.kind) {
    // The card session reports a card that left the field (SCARD_W_REMOVED_CARD) as a failed
    // exchange, Io, like any other failure to reach the card: the fob did not answer.
    case Kind::NoCard:
    case Kind::CardLost:
    case Kind::Io: return ErrorKind::FobLifted;
    case Kind::Rejected: break;
  }
  return ErrorKind::Card;
}

ErrorKind error_kind(const scp03::ScpError& error) {
  using Kind = scp03::ScpError::Kind;
  switch (error.kind) {
    case Kind::Transport: return error_kind(error.transport);
    case Kind::Crypto: return crypto_kind(error.crypto.kind);
    case Kind::Entropy: return ErrorKind::Internal;
    case Kind::Keys: return ErrorKind::Setup;  // the station's token, not the fob
    case Kind::CardRejected:
    case Kind::MalformedInitUpdate: break;
  }
  return ErrorKind::Card;
}

ErrorKind ProvisionError::error_kind() const {
  switch (kind) {
    case Kind::Transport: return provision::error_kind(transport::TransportError{transport_kind, {}});
    case Kind::Scp03: return crypto_kind(crypto);
    case Kind::CardRejected:
      if (status.kind() == transport::SwKind::ConditionsOfUseNotSatisfied && writes_personalization(stage)) {
        return ErrorKind::AlreadyProvisioned;
      }
      return ErrorKind::Card;
    // The container's input: its folder and files, or what they hold.
    case Kind::Source:
    case Kind::InvalidInput: return ErrorKind::Setup;
    case Kind::Entropy: return ErrorKind::Internal;
    case Kind::KeyServer: return ErrorKind::KeyServer;
    case Kind::StaticKeys: return ErrorKind::Setup;
    case Kind::MalformedInitUpdate:
    case Kind::SleepMode: break;
  }
  return ErrorKind::Card;
}

}  // namespace vx::provision
