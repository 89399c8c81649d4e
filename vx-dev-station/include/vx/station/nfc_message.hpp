// Messages from the card presence dispatch and the reader threads to the window.
#pragma once

#include <string>
#include <variant>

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
}  // namespace nfc_msg

using NfcMessage = std::variant<nfc_msg::CardArrived, nfc_msg::CardRemoved, nfc_msg::Error, nfc_msg::State>;

}  // namespace vx::station
