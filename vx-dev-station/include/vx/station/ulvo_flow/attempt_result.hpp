// What one attempt of server-driven provisioning ends with: the provisioning summary, or an
// error from before the run produced one, with the side of the work it came from.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "vx/provision/audit.hpp"

namespace vx::station {

// Where a failed attempt failed; the retry that follows depends on it.
enum class FailureKind {
  // The server side of the work: the container, its decryption, signature or session keys,
  // or the provisioning input built from it.
  Server,
  // On the card before the secure channel was open, or in EXTERNAL AUTHENTICATE.
  Card,
  // The provisioning run or the validation after it did not succeed; its summary says where.
  Run,
  // The card's cryptogram did not verify with the keys the server gave: not repeated on the
  // fob, neither with a new container nor after a re-install (a card manager may count
  // failed authentications and lock itself).
  KeysDiffer,
};

// An attempt that ended before the provisioning run produced a summary; its kind is Server,
// Card or KeysDiffer.
struct AttemptError {
  std::string text;
  FailureKind kind = FailureKind::Card;

  [[nodiscard]] static AttemptError server(std::string text) { return {std::move(text), FailureKind::Server}; }
  [[nodiscard]] static AttemptError card(std::string text) { return {std::move(text), FailureKind::Card}; }
  [[nodiscard]] static AttemptError keys_differ(std::string text) {
    return {std::move(text), FailureKind::KeysDiffer};
  }
  bool operator==(const AttemptError&) const = default;
};

// A summary (successful or not: a failed run or validation) or an early error.
using AttemptResult = std::variant<provision::ProvisionSummary, AttemptError>;

}  // namespace vx::station
