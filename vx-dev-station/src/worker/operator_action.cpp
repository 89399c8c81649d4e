/*
 * Maps an error kind to the fixed row that tells the operator what to do with the fob. The rows
 * sit in one constexpr table and operator_action finds its row by position, using the kind's
 * number as the index. That only works while the table follows the enum, so two compile-time
 * checks hold its order and its length.
 */
#include "vx/station/operator_action.hpp"

#include <array>
#include <cstddef>

namespace vx::station {
namespace {

using K = ErrorKind;

// In the order of ErrorKind. A fob that failed on the card (lifted, refused, checks failed,
// already provisioned) is worth another attempt on a fresh applet; a key server failure is
// worth another container; everything else ends the fob's attempts.
constexpr std::array kActions{
    OperatorAction{K::None, "none", kGoodTray, false, false},
    OperatorAction{K::KeysDiffer, "keys_differ", "Set this fob aside: its keys are not this station's", false, false},
    OperatorAction{K::WrongPassphrase, "wrong_passphrase", "Wrong key passphrase", false, false},
    OperatorAction{K::AlreadyProvisioned, "already_provisioned", "Re-install it first: already provisioned", true,
                   true},
    OperatorAction{K::NotProvisioned, "not_provisioned", "Provision it first: nothing to validate", false, false},
    OperatorAction{K::ChecksFailed, "checks_failed", "Set this fob aside: it fails its checks", true, true},
    OperatorAction{K::FobLifted, "fob_lifted", "Place the fob back and start again", true, true},
    OperatorAction{K::OtherFob, "other_fob", "Put the first fob back: another fob was placed", false, false},
    OperatorAction{K::NotAFob, "not_a_fob", "Take this card away: it is no key fob", false, false},
    OperatorAction{K::NoContainer, "no_container", "Load containers: none left for this fob", false, false},
    OperatorAction{K::Setup, "setup", "Call the line engineer: station set-up", false, false},
    OperatorAction{K::KeyServer, "key_server", "Place the fob again: key server trouble", true, false},
    OperatorAction{K::JournalUnavailable, "journal_unavailable", "Call the line engineer: journal down, fob untouched",
                   false, false},
    OperatorAction{K::NotRecorded, "not_recorded", "Keep this fob apart: good, but not recorded", false, false},
    OperatorAction{K::Card, "card", "Place the fob again; set it aside if it fails again", true, true},
    OperatorAction{K::Internal, "internal", "Restart the station: internal error", false, false},
};

// Compares each row's kind with its own position, so KeysDiffer in row 1 must have the value 1.
// Swapping two rows makes this false and stops the build.
constexpr bool in_enum_order() {
  for (std::size_t i = 0; i < kActions.size(); ++i) {
    if (static_cast<std::size_t>(kActions[i].kind) != i) return false;
  }
  return true;
}
static_assert(in_enum_order(), "one row per ErrorKind, in its order");
// The order check alone would pass a table cut short at its end. This one takes Internal as the
// last kind, so a new kind goes before it, with its row in the same place.
static_assert(kActions.size() == static_cast<std::size_t>(ErrorKind::Internal) + 1, "a row for every ErrorKind");

}  // namespace

// The reference points into the static table and stays valid for the whole program. A number
// outside the table, including a negative one, which the cast turns into a huge index, gets the
// Internal row.
const OperatorAction& operator_action(ErrorKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kActions.size() ? kActions[index] : kActions[static_cast<std::size_t>(ErrorKind::Internal)];
}

}  // namespace vx::station
