// Messages from the card presence dispatch and the reader threads to the window.
#pragma once

#include <string>
#include <variant>

#include "vx/provision/audit.hpp"
#include "vx/provision/error_kind.hpp"
#include "vx/station/nfc_state.hpp"

namespace vx::station {

namespace nfc_msg {
struct CardArrived {
  bool operator==(const CardArrived&) const = default;
};
struct CardRemoved {
  bool operator==(const CardRemoved&) const = default;
};
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};
struct State {
  NfcState state;
  bool operator==(const State&) const = default;
};
// The end of a server-driven provisioning on a reader thread: the summary of the final
// attempt, or the error text of an attempt that ended before a summary existed.
// `error_kind` is what the operator acts on (operator_action.hpp), for either: the
// summary's own kind, or the error's.
struct UlvoFinished {
  std::variant<provision::ProvisionSummary, std::string> result;
  provision::ErrorKind error_kind = provision::ErrorKind::None;
  ChipUid chip_uid;  // the fob's, as its first connection read it; empty when none was made
  bool operator==(const UlvoFinished&) const = default;
};
}  // namespace nfc_msg

using NfcMessage =
    std::variant<nfc_msg::CardArrived, nfc_msg::CardRemoved, nfc_msg::Error, nfc_msg::State, nfc_msg::UlvoFinished>;

}  // namespace vx::station
