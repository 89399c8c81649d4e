/*
 * Drains the production worker's channel into the tab without waiting: progress becomes step rows
 * and tracker entries, and the closing message becomes the verdict. A receiver held in the tab
 * means a run is open, so every path that sets the verdict while draining also drops the receiver,
 * and that ends the loop.
 */
#include "core/production_tab.hpp"

#include <algorithm>

#include "core/log_targets.hpp"
#include "vx/base/log.hpp"

namespace vx::app {
namespace {

// Only a failure carries its detail into the tracker; for the other states the text stays in the
// step row alone.
void mirror_into_tracker(station::StepTracker& tracker, const std::string& label, station::StepStatus status,
                         const std::string& detail) {
  switch (status) {
    case station::StepStatus::Started: tracker.begin(label); break;
    case station::StepStatus::Done: tracker.set(label, station::tracker_status::Done{}); break;
    case station::StepStatus::Failed: tracker.fail(label, detail); break;
  }
}

}  // namespace

// The tracker is emptied in place because it is shared: other holders keep the same object. The
// attempts setting survives.
void ProductionTab::reset() {
  result.reset();
  steps.clear();
  tracker->clear();
  card_removed = false;
}

station::ProductionResult production_failure(std::string error) {
  station::ProductionResult result;
  result.error = std::move(error);
  return result;
}

void take_production_messages(ProductionTab& tab) {
  while (tab.messages) {
    auto received = tab.messages->try_recv();
    if (received.status == RecvStatus::Empty) break;
    if (received.status == RecvStatus::Disconnected) {
      // The sender went away before a Finished message came, so a failed verdict is made up here;
      // otherwise the run would end with nothing to show.
      tab.result = production_failure(std::string(kProductionWorkerTerminated));
      tab.messages.reset();
      break;
    }
    if (auto* progress = std::get_if<station::production_msg::Progress>(&*received.value)) {
      const std::string label(station::production_step_label(progress->step));
      const auto row = std::find_if(tab.steps.begin(), tab.steps.end(),
                                    [&](const ProductionStepRow& step) { return step.label == label; });
      // A step reports more than once: Started and then Done under one label leave a single row,
      // in the place where it first appeared.
      if (row != tab.steps.end()) {
        row->status = progress->status;
        row->detail = progress->detail;
      } else {
        tab.steps.push_back({label, progress->status, progress->detail});
      }
      // The first step of a fob starts its tracker afresh.
      if (tab.steps.size() == 1) tab.tracker->clear();
      mirror_into_tracker(*tab.tracker, label, progress->status, progress->detail);
    } else {
      tab.result = std::move(std::get<station::production_msg::Finished>(*received.value).result);
      tab.messages.reset();
      log::debug(kResultsLog, "production result taken");
    }
  }
}

}  // namespace vx::app
