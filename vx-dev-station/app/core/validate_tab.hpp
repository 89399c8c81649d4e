// The Validate tab's state: the running check's stage rows and its result.
#pragma once

#include <optional>
#include <vector>

#include "core/repaint.hpp"
#include "core/run_tab.hpp"
#include "vx/base/channel.hpp"
#include "vx/station/validation.hpp"

namespace vx::app {

inline constexpr std::string_view kValidateWorkerTerminated = "validate worker terminated";
inline constexpr RepaintSchedule::Delay kWorkerRepaint{50};

struct ValidateTab {
  std::optional<Receiver<station::ValidationMessage>> messages;
  std::vector<StageEntry> stages;
  std::optional<station::ValidationResult> result;
};

// A result carrying only an error: nothing was read, no check passed.
[[nodiscard]] station::ValidationResult validation_failure(std::string error);

// Takes the worker's messages; repaints every 50 ms while a worker was running.
void take_validate_messages(ValidateTab& tab, RepaintSchedule& repaint);

}  // namespace vx::app
