// The one table from a failure's kind to what the operator does about it, and whether a
// flow tries again by itself (and re-installs the applet first). The window's verdict band
// and the command line show `operator_action(kind).action`; Production (Files)' attempts
// and the server-driven flow's retry policy read `retry` and `reinstall`.
//
//   ProductionResult result = ...;
//   const OperatorAction& next = operator_action(result.error_kind);
//   draw(next.action);   // "Set this fob aside: its keys are not this station's"
//
// Keys that differ are never tried again and never re-installed: a card manager counts
// failed authentications and may lock itself.
#pragma once

#include <string>
#include <string_view>

#include "vx/provision/error_kind.hpp"

namespace vx::station {

using provision::ErrorKind;

struct OperatorAction {
  ErrorKind kind = ErrorKind::None;
  std::string_view name;    // stable lower-case name ("keys_differ") for records and scripts
  std::string_view action;  // a short imperative line for an operator two metres away
  bool retry = false;       // a flow with attempts left tries the fob again by itself
  bool reinstall = false;   // ... after re-installing the applet
};

// The line for a good fob; operator_action(ErrorKind::None).action.
inline constexpr std::string_view kGoodTray = "Put the fob in the good tray";

[[nodiscard]] const OperatorAction& operator_action(ErrorKind kind);

// An error's text with its kind, for the steps whose errors are texts.
struct ClassifiedError {
  ErrorKind kind = ErrorKind::Card;
  std::string text;
  bool operator==(const ClassifiedError&) const = default;
};

}  // namespace vx::station
