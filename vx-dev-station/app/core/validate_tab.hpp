// The Validate tab: waiting for a fob, checking it (its stage rows come in), or showing the
// result until the fob is lifted; and the rules that move between these.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/card_tab.hpp"
#include "core/repaint.hpp"
#include "vx/base/channel.hpp"
#include "vx/station/validation.hpp"

namespace vx::app {

struct StationApp;

inline constexpr std::string_view kValidateWorkerTerminated = "validate worker terminated";

namespace validate_state {
struct Waiting {};
struct Checking {
  Receiver<station::ValidationMessage> messages;
};
struct Checked {
  station::ValidationResult result;
};
}  // namespace validate_state
using ValidateState = std::variant<validate_state::Waiting, validate_state::Checking, validate_state::Checked>;

struct ValidateTab {
  ValidateState state = validate_state::Waiting{};
  std::vector<StageEntry> stages;
  FobRef fob;  // the fob the check (and its result) is for

  // Back to waiting, nothing shown.
  void reset() {
    state = validate_state::Waiting{};
    stages.clear();
    fob = {};
  }
  [[nodiscard]] bool checking() const { return std::holds_alternative<validate_state::Checking>(state); }
  // The result shown; null while there is none.
  [[nodiscard]] const station::ValidationResult* result() const {
    const auto* checked = std::get_if<validate_state::Checked>(&state);
    return checked ? &checked->result : nullptr;
  }
};

// A result carrying only an error: nothing was read, no check passed.
[[nodiscard]] station::ValidationResult validation_failure(std::string error);

// Takes the worker's messages; repaints every 50 ms while a worker was running.
void take_validate_messages(ValidateTab& tab, RepaintSchedule& repaint);

// The tab's step of a frame: the worker's messages in; while the tab is shown, a result whose
// fob is no longer the one on the reader is dropped and a check starts when a key fob lies
// on the reader.
void validate_steps(StationApp& app, RepaintSchedule& repaint);

// "Validating..." / "Key fob detected -- starting validation..." / nothing once there is a
// result / what the reader holds.
[[nodiscard]] std::string validate_activity(const ValidateTab& tab, const station::NfcState& nfc);

[[nodiscard]] std::vector<GridRow> validation_rows(const station::ValidationResult& result);

}  // namespace vx::app
