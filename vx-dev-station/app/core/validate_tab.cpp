#include "core/validate_tab.hpp"

#include <type_traits>

#include "core/log_targets.hpp"
#include "vx/base/log.hpp"

namespace vx::app {

station::ValidationResult validation_failure(std::string error) {
  station::ValidationResult result;
  result.error = std::move(error);
  return result;
}

void take_validate_messages(ValidateTab& tab, RepaintSchedule& repaint) {
  if (!tab.messages) return;
  repaint.request_after(kWorkerRepaint);
  while (tab.messages) {
    auto received = tab.messages->try_recv();
    if (received.status == RecvStatus::Empty) break;
    if (received.status == RecvStatus::Disconnected) {
      tab.result = validation_failure(std::string(kValidateWorkerTerminated));
      tab.messages.reset();
      break;
    }
    if (auto* progress = std::get_if<station::validation_msg::Progress>(&*received.value)) {
      upsert_stage(tab.stages, progress->step, progress->status, progress->detail);
    } else {
      tab.result = std::move(std::get<station::validation_msg::Finished>(*received.value).result);
      tab.messages.reset();
      log::debug(kResultsLog, "validation result taken");
    }
  }
}

}  // namespace vx::app
