// The fob a worker was started for. Every connection a worker opens goes through here:
// connect with the flow's retries, warm reset (unless the caller resets later), the card held for this worker alone (a PC/SC
// transaction, so no other thread's command lands inside its sequences), and the chip UID
// read and compared, so that a fob swapped for another is never written to.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vx/base/uid.hpp"
#include "vx/provision/error_kind.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/transport/card_session.hpp"

namespace vx::station {

struct FobConnectError {
  enum class Kind {
    Connect,       // no connection: the text of the last connect failure
    Card,          // connected, but the card could not be held or its UID read
    DifferentFob,  // another fob lies on the reader
  };
  Kind kind = Kind::Connect;
  std::string text;
  std::optional<ChipUid> found_uid;  // with DifferentFob

  [[nodiscard]] bool different_fob() const { return kind == Kind::DifferentFob; }
  // No connection: the fob left the reader; another fob: OtherFob; the rest the card's.
  [[nodiscard]] provision::ErrorKind error_kind() const {
    switch (kind) {
      case Kind::Connect: return provision::ErrorKind::FobLifted;
      case Kind::DifferentFob: return provision::ErrorKind::OtherFob;
      case Kind::Card: break;
    }
    return provision::ErrorKind::Card;
  }
  // Connect failures get the caller's prefix ("connect: "); the others stand as they are.
  [[nodiscard]] std::string described(std::string_view connect_prefix) const {
    return kind == Kind::Connect ? std::string(connect_prefix) + text : text;
  }
};

// "a different fob was placed (expected {uid}, found {uid})"
[[nodiscard]] std::string different_fob_text(std::string_view expected_uid, std::string_view found_uid);

// Whether a new connection resets the card first (the standard sequences), or leaves it
// powered as the reader found it (the fast line mode resets once, before the read-back).
enum class ConnectReset { Warm, None };

class ExpectedFob {
 public:
  // `chip_uid`: the fob the worker was started for; empty takes the first fob connected.
  explicit ExpectedFob(ChipUid chip_uid = {}) : chip_uid_(std::move(chip_uid)) {}

  // A session on the expected fob with the transaction begun; `attempts` as in
  // CardSession::connect_with_retry. A different fob is never retried: once seen, every
  // later call fails with the same error.
  [[nodiscard]] std::expected<transport::CardSession, FobConnectError> connect(
      const FlowDeps& deps, std::string_view reader, int attempts, ConnectReset reset = ConnectReset::Warm);

  // Reads the chip UID over an open session (after a reset, say) and compares it as a
  // connect does.
  [[nodiscard]] std::expected<void, FobConnectError> confirm(transport::CardSession& session,
                                                             std::string_view reader);

  // The fob's chip UID: the one it was started for, else the first fob connected to.
  [[nodiscard]] const ChipUid& chip_uid() const { return chip_uid_; }
  // The UID of the other fob found on the reader, once one was.
  [[nodiscard]] const std::optional<ChipUid>& found_uid() const { return found_uid_; }

 private:
  ChipUid chip_uid_;
  std::optional<ChipUid> found_uid_;
};

}  // namespace vx::station
