// The Production (Files) tab's state: the running fob's steps (also mirrored into the tab's
// step tracker), the verdict, the attempts setting and whether the fob left mid-run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/repaint.hpp"
#include "vx/base/channel.hpp"
#include "vx/station/production.hpp"
#include "vx/station/step_tracker.hpp"

namespace vx::app {

inline constexpr std::string_view kProductionWorkerTerminated = "production worker terminated";
inline constexpr RepaintSchedule::Delay kProductionRepaint{150};

struct ProductionStepRow {
  std::string label;
  station::StepStatus status = station::StepStatus::Started;
  std::string detail;
  bool operator==(const ProductionStepRow&) const = default;
};

struct ProductionTab {
  std::optional<Receiver<station::ProductionMessage>> messages;
  std::vector<ProductionStepRow> steps;
  std::shared_ptr<station::StepTracker> tracker = std::make_shared<station::StepTracker>();
  std::optional<station::ProductionResult> result;
  int max_attempts = station::kDefaultMaxAttempts;
  bool card_removed = false;

  // Back to "Waiting for key fob...".
  void reset();
};

// A failed result carrying only the error.
[[nodiscard]] station::ProductionResult production_failure(std::string error);

// Takes the worker's messages into the step list and the tracker.
void take_production_messages(ProductionTab& tab);

}  // namespace vx::app
