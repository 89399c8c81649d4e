/*
 * Moves a worker's waiting messages into the tab's stage rows and outcome. Progress goes through
 * upsert_stage; a failure, a summary or a lost sender sets the final state and drops the receiver,
 * so later calls find nothing to read.
 */
#include "core/run_tab.hpp"

#include <algorithm>
#include <type_traits>

#include "core/log_targets.hpp"
#include "vx/base/log.hpp"

namespace vx::app {

void upsert_stage(std::vector<StageEntry>& stages, const std::string& name, station::StageStatus status,
                  const std::string& detail) {
  const auto row = std::find_if(stages.begin(), stages.end(), [&](const StageEntry& entry) { return entry.name == name; });
  // A known name is overwritten in place, so rows keep the order in which their names first
  // arrived.
  if (row != stages.end()) {
    row->status = status;
    row->detail = detail;
  } else {
    stages.push_back({name, status, detail});
  }
}

void take_run_messages(RunTab& tab, RepaintSchedule& repaint) {
  while (tab.messages) {
    auto received = tab.messages->try_recv();
    if (received.status == RecvStatus::Empty) break;
    if (received.status == RecvStatus::Disconnected) {
      tab.state = run_state::Failed{std::string(kProvisionWorkerTerminated)};
      tab.messages.reset();
      break;
    }
    bool ended = false;
    std::visit(
        [&](auto& message) {
          using Message = std::decay_t<decltype(message)>;
          if constexpr (std::is_same_v<Message, station::run_msg::Progress>) {
            upsert_stage(tab.stages, message.stage, message.status, message.detail);
          } else if constexpr (std::is_same_v<Message, station::run_msg::Failed>) {
            tab.state = run_state::Failed{std::move(message.text)};
            ended = true;
          } else {
            tab.state = run_state::Finished{std::move(message.summary)};
            ended = true;
          }
        },
        *received.value);
    // Dropping the receiver ends the loop, so a later disconnect of the sender cannot overwrite
    // the outcome with Failed.
    if (ended) {
      tab.messages.reset();
      log::debug(kResultsLog, "run result taken");
    }
  }
  // Checked after the loop: a run that ended in this call asks for no repaint here.
  if (tab.running()) repaint.request_after(kRunRepaint);
}

}  // namespace vx::app
