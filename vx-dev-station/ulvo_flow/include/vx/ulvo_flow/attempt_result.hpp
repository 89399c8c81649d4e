// What one attempt of server-driven provisioning ends with: the provisioning summary, or an
// error from before the run produced one, with the side of the work it came from.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "vx/provision/audit.hpp"
#include "vx/station/operator_action.hpp"

namespace vx::ulvo_flow {

// Where a failed attempt failed, as its log lines say; the retry that follows is the retry
// table's for the failure's provision::ErrorKind (error_kind_of).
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
// Card or KeysDiffer. `error_kind` is what the operator acts on, and the row of the retry
// table (operator_action.hpp) the retry policy reads: by default a key server failure on
// the server side and a card failure on the card side.
struct AttemptError {
  std::string text;
  FailureKind kind = FailureKind::Card;
  provision::ErrorKind error_kind = provision::ErrorKind::Card;

  [[nodiscard]] static AttemptError server(std::string text, provision::ErrorKind error_kind = provision::ErrorKind::KeyServer) {
    return {std::move(text), FailureKind::Server, error_kind};
  }
  [[nodiscard]] static AttemptError card(std::string text, provision::ErrorKind error_kind = provision::ErrorKind::Card) {
    return {std::move(text), FailureKind::Card, error_kind};
  }
  [[nodiscard]] static AttemptError keys_differ(std::string text) {
    return {std::move(text), FailureKind::KeysDiffer, provision::ErrorKind::KeysDiffer};
  }
  bool operator==(const AttemptError&) const = default;
};

// A summary (successful or not: a failed run or validation) or an early error.
using AttemptResult = std::variant<provision::ProvisionSummary, AttemptError>;

// What the operator acts on after an attempt: the error's kind or the summary's; a failed
// summary that names none counts as the card's.
[[nodiscard]] inline provision::ErrorKind error_kind_of(const AttemptResult& result) {
  if (const auto* error = std::get_if<AttemptError>(&result)) return error->error_kind;
  const auto& summary = std::get<provision::ProvisionSummary>(result);
  if (summary.success || summary.error_kind != provision::ErrorKind::None) return summary.error_kind;
  return provision::ErrorKind::Card;
}

}  // namespace vx::ulvo_flow
