// The Production (Files) tab: waiting for a fob, running one (its steps come in, mirrored into
// the tab's step tracker; the fob may leave mid-run), or showing the verdict until the fob is
// lifted; the attempts setting; and the rules that move between these.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/card_tab.hpp"
#include "core/repaint.hpp"
#include "vx/base/channel.hpp"
#include "vx/station/production.hpp"
#include "vx/station/step_tracker.hpp"

namespace vx::app {

struct StationApp;

inline constexpr std::string_view kProductionWorkerTerminated = "production worker terminated";
inline constexpr RepaintSchedule::Delay kProductionRepaint{150};

struct ProductionStepRow {
  station::ProductionStep step = station::ProductionStep::CardDetected;
  station::StepStatus status = station::StepStatus::Started;
  std::string detail;
  bool operator==(const ProductionStepRow&) const = default;
};

namespace production_state {
struct Waiting {};
struct Running {
  Receiver<station::ProductionMessage> messages;
  bool card_removed = false;  // the fob left before the worker finished
};
struct Finished {
  station::ProductionResult result;
};
}  // namespace production_state
using ProductionState =
    std::variant<production_state::Waiting, production_state::Running, production_state::Finished>;

struct ProductionTab {
  ProductionState state = production_state::Waiting{};
  std::vector<ProductionStepRow> steps;
  std::shared_ptr<station::StepTracker> tracker = std::make_shared<station::StepTracker>();
  int max_attempts = station::kDefaultMaxAttempts;
  FobRef fob;  // the fob the run (and its verdict) is for

  [[nodiscard]] bool running() const { return std::holds_alternative<production_state::Running>(state); }
  // The fob left while the worker runs.
  [[nodiscard]] bool card_removed() const {
    const auto* running = std::get_if<production_state::Running>(&state);
    return running && running->card_removed;
  }
  // The verdict shown; null while there is none.
  [[nodiscard]] const station::ProductionResult* result() const {
    const auto* finished = std::get_if<production_state::Finished>(&state);
    return finished ? &finished->result : nullptr;
  }

  // Back to "Waiting for key fob...".
  void reset();
};

// A failed result carrying only the error.
[[nodiscard]] station::ProductionResult production_failure(std::string error);

// Takes the worker's messages into the step list and the tracker.
void take_production_messages(ProductionTab& tab);

// The tab's step of a frame (also while another tab is shown, as long as its worker runs): the
// worker's messages in; a fob placed starts one, a verdict whose fob is no longer the one on
// the reader is dropped.
void production_steps(StationApp& app, RepaintSchedule& repaint);

// "Processing..." / "Key fob detected -- starting production..." / nothing once there is a
// verdict / what the reader holds.
[[nodiscard]] std::string production_activity(const ProductionTab& tab, const station::NfcState& nfc);

[[nodiscard]] std::vector<GridRow> production_rows(const station::ProductionResult& result);

}  // namespace vx::app
