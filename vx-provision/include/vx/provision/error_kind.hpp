// What kind of failure a fob's verdict is, as the operator has to act on it. The kinds are
// shared by the engine (a summary carries its kind) and the station, which keeps the table
// of what the operator does about each kind and whether a flow tries again
// (vx/station/operator_action.hpp). Errors are classified where they arise, from their
// kinds and status words, never from their texts.
#pragma once

#include <cstdint>

#include "vx/scp03/errors.hpp"
#include "vx/transport/errors.hpp"

namespace vx::provision {

enum class ErrorKind : std::uint8_t {
  None,                // no failure: a good fob
  KeysDiffer,          // the card's cryptogram did not verify: its keys are not the station's
  WrongPassphrase,     // the station's key did not open with the passphrase given
  AlreadyProvisioned,  // the applet is past personalization (FACTORY) and refuses to be written
  NotProvisioned,      // nothing a provisioning writes is on the fob, or no applet at all
  ChecksFailed,        // written, but its read-back or signature check failed
  FobLifted,           // the fob left the reader or does not answer (no card, card removed)
  OtherFob,            // another fob lies where the one started with was
  NotAFob,             // the card on the reader is no key fob
  NoContainer,         // no container folder for this fob (none left, or its own is another's)
  Setup,               // the station's files or settings: key profile, certificates, folders, configuration
  KeyServer,           // the key server: login, seed, container, its signature or session keys
  JournalUnavailable,  // the production journal cannot take the record: nothing was written
  NotRecorded,         // the fob is good, but its verdict waits in the journal's spool
  Card,                // the card refused or failed otherwise
  Internal,            // the station itself: a worker that ended abnormally, no random source
};

// A card that did not answer (no card, card removed, a failed exchange) is a lifted fob; an
// applet's refusal is the card's.
[[nodiscard]] ErrorKind error_kind(const transport::TransportError& error);
// A card cryptogram that does not verify is keys that differ; a transport failure is
// classified as above, a failing random source is the station's, the rest the card's.
[[nodiscard]] ErrorKind error_kind(const scp03::ScpError& error);

}  // namespace vx::provision
