/*
 * Drives the production of key fobs from the window. production_steps takes the worker's messages,
 * starts a run when a fob is present and no result is held, and clears the tab once that fob has
 * gone. The state goes from Waiting to Running to Finished, and reset() leads back to Waiting.
 * Progress messages update the tab's rows and the step tracker together. A result is kept while
 * its fob stays on the reader, which prevents a second run on the same fob.
 */
#include "core/production_files_tab.hpp"

#include <algorithm>

#include "core/log_targets.hpp"
#include "core/station_app.hpp"
#include "vx/base/log.hpp"

namespace vx::app {
namespace {

namespace nfc = station::nfc;

// The detail text reaches the tracker only for a failure; the tab's rows store it for every
// status.
void mirror_into_tracker(station::StepTracker& tracker, const std::string& label, station::StepStatus status,
                         const std::string& detail) {
  switch (status) {
    case station::StepStatus::Started: tracker.begin(label); break;
    case station::StepStatus::Done: tracker.set(label, station::tracker_status::Done{}); break;
    case station::StepStatus::Failed: tracker.fail(label, detail); break;
  }
}

void take_progress(ProductionTab& tab, const station::production_msg::Progress& progress) {
  // Rows are matched by step, so Started followed by Done changes one row instead of adding two.
  const auto row = std::find_if(tab.steps.begin(), tab.steps.end(),
                                [&](const ProductionStepRow& step) { return step.step == progress.step; });
  if (row != tab.steps.end()) {
    row->status = progress.status;
    row->detail = progress.detail;
  } else {
    tab.steps.push_back({progress.step, progress.status, progress.detail});
  }
  // The first step of a fob starts its tracker afresh.
  if (tab.steps.size() == 1) tab.tracker->clear();
  // Has to follow the clear above, which would otherwise wipe the step just entered.
  mirror_into_tracker(*tab.tracker, std::string(station::production_step_label(progress.step)), progress.status,
                      progress.detail);
}

void start_production(StationApp& app, RepaintSchedule& repaint) {
  ProductionTab& tab = app.production;
  // The caller must have checked that a key fob is present: std::get throws for any other NFC
  // state.
  const auto& fob = std::get<nfc::KeyFob>(app.nfc).info;
  // Returning here leaves the tab without a result, so a later production_steps call tries again
  // while the fob is present.
  if (reader_busy(app, fob.reader, repaint)) return;
  tab.reset();
  // Recorded after reset(), which empties it. production_steps later compares it with the reader
  // to see whether the result still belongs to the fob there.
  tab.fob = fob_on_reader(app);
  station::ProductionRequest request{fob.reader, fob.card_uid, trimmed_folder(app.container_folder),
                                     trimmed_folder(app.certs_folder), tab.max_attempts, fob.chip_uid,
                                     app.line_mode};
  auto [sender, receiver] = make_channel<station::ProductionMessage>(app.waker);
  const WorkerStart started = app.workers.production(std::move(request), std::move(sender));
  if (started) {
    tab.state = production_state::Running{std::move(receiver)};
  } else {
    // A failed start is stored as a finished run. Left in Waiting, the tab would try to start a
    // worker again on each call.
    station::ProductionResult failure = production_failure(cannot_start("production", started.error()));
    failure.uid = fob.card_uid.hex();
    tab.state = production_state::Finished{std::move(failure)};
  }
  repaint.request_after(kProductionRepaint);
}

}  // namespace

void ProductionTab::reset() {
  state = production_state::Waiting{};
  steps.clear();
  tracker->clear();
  fob = {};
}

station::ProductionResult production_failure(std::string error) {
  station::ProductionResult result;
  result.error = std::move(error);
  result.error_kind = station::ErrorKind::Internal;  // the window's own: no worker, or one that vanished
  return result;
}

void take_production_messages(ProductionTab& tab) {
  // The state is looked up anew on each pass because storing a result destroys the Running value,
  // and its receiver, that this pointer refers to. That also ends the loop.
  while (auto* running = std::get_if<production_state::Running>(&tab.state)) {
    auto received = running->messages.try_recv();
    if (received.status == RecvStatus::Empty) break;
    // The queue closed while the tab was still Running, so no Finished message was taken and an
    // error result is made here.
    if (received.status == RecvStatus::Disconnected) {
      tab.state = production_state::Finished{production_failure(std::string(kProductionWorkerTerminated))};
      break;
    }
    if (auto* progress = std::get_if<station::production_msg::Progress>(&*received.value)) {
      take_progress(tab, *progress);
    } else {
      // The run is over: a step it started and never ended did not complete.
      for (auto& step : tab.steps) {
        if (step.status == station::StepStatus::Started) {
          step.status = station::StepStatus::Failed;
          step.detail = std::string(kStepNotCompleted);
        }
      }
      tab.tracker->stop_in_progress(std::string(kStepNotCompleted));
      tab.state =
          production_state::Finished{std::move(std::get<station::production_msg::Finished>(*received.value).result)};
      log::debug(kResultsLog, "production result taken");
    }
  }
}

void production_steps(StationApp& app, RepaintSchedule& repaint) {
  ProductionTab& tab = app.production;
  // With another tab in front no new run starts, but one already running is still followed to its
  // end.
  if (app.tab != Tab::ProductionFiles && !tab.running()) return;
  take_production_messages(tab);
  if (auto* running = std::get_if<production_state::Running>(&tab.state)) {
    // The flag is set and not cleared here, so putting the card back during the run does not undo
    // it. The run itself goes on.
    if (nfc_is<nfc::WaitingForCard>(app.nfc) || nfc_is<nfc::NfcError>(app.nfc)) running->card_removed = true;
    repaint.request_after(kWorkerRepaint);
    repaint.request_after(kProductionRepaint);
    return;
  }
  if (!tab.result() && nfc_is<nfc::KeyFob>(app.nfc)) {
    start_production(app, repaint);
  } else if (tab.result() && !fob_still_there(app, tab.fob)) {
    // Clearing first lets a direct swap work in one call: the old result goes and the new fob's
    // run starts just below.
    tab.reset();
    repaint.request_now();
    if (nfc_is<nfc::KeyFob>(app.nfc)) start_production(app, repaint);
  }
  if (tab.result()) repaint.request_after(kProductionRepaint);
}

std::string production_activity(const ProductionTab& tab, const station::NfcState& nfc) {
  // Tested before running(), because a run whose card was taken away is still running and would
  // otherwise say "Processing...".
  if (tab.card_removed()) return {};
  if (tab.running()) return "Processing...";
  if (tab.result()) return {};
  if (nfc_is<nfc::KeyFob>(nfc)) return "Key fob detected -- starting production...";
  return reader_prompt(nfc);
}

std::vector<GridRow> production_rows(const station::ProductionResult& result) {
  auto rows = read_back_rows(result, "Card UID:", colour::kFobFound, colour::kProductionRed);
  if (!result.found_uid.empty()) rows.push_back({"Other fob found:", result.found_uid, mono()});
  if (!result.source.empty()) {
    rows.push_back({"Container:", result.source, mono()});
    // A container chosen and never written is not the fob's: the next fob may have it.
    if (!result.container_written) rows.push_back({"Container written:", "no, still free", {}});
  }
  // Tests whether an id is present, not its value, so an id of 0 would still get a row.
  if (result.journal_id) rows.push_back({"Journal row:", std::to_string(*result.journal_id), {}});
  return rows;
}

}  // namespace vx::app
