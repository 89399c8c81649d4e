/*
 * Moves the Validate tab between waiting, checking and showing a result, one step per frame.
 * validate_steps first drains the worker's channel, whichever tab is shown; then, only while this
 * tab is chosen and no check runs, it drops a result whose fob has left and starts a check on a
 * key fob. A worker that cannot start or that vanishes ends in the same Checked state as one that
 * finished, so failures are shown like results.
 */
#include "core/validate_tab.hpp"

#include <type_traits>

#include "core/log_targets.hpp"
#include "core/station_app.hpp"
#include "vx/base/log.hpp"

namespace vx::app {
namespace {
namespace nfc = station::nfc;
}  // namespace

station::ValidationResult validation_failure(std::string error) {
  station::ValidationResult result;
  result.error = std::move(error);
  result.error_kind = station::ErrorKind::Internal;  // the window's own: no worker, or one that vanished
  return result;
}

void take_validate_messages(ValidateTab& tab, RepaintSchedule& repaint) {
  if (!tab.checking()) return;
  repaint.request_after(kWorkerRepaint);
  // The state is looked up again on each pass: storing Checked destroys Checking together with its
  // receiver, so the old pointer must not be used after that.
  while (auto* checking = std::get_if<validate_state::Checking>(&tab.state)) {
    auto received = checking->messages.try_recv();
    if (received.status == RecvStatus::Empty) break;
    if (received.status == RecvStatus::Disconnected) {
      tab.state = validate_state::Checked{validation_failure(std::string(kValidateWorkerTerminated))};
      end_open_stages(tab.stages);
      break;
    }
    if (auto* progress = std::get_if<station::validation_msg::Progress>(&*received.value)) {
      upsert_stage(tab.stages, progress->step, progress->status, progress->detail);
    } else {
      tab.state = validate_state::Checked{std::move(std::get<station::validation_msg::Finished>(*received.value).result)};
      end_open_stages(tab.stages);
      log::debug(kResultsLog, "validation result taken");
    }
  }
}

void validate_steps(StationApp& app, RepaintSchedule& repaint) {
  ValidateTab& tab = app.validate;
  take_validate_messages(tab, repaint);
  if (app.tab != Tab::Validate || tab.checking()) return;
  // Runs before the start below, so a swapped fob loses the old result and gets its own check in
  // the same call.
  if (tab.result() && !fob_still_there(app, tab.fob)) {
    tab.reset();
    repaint.request_now();
  }
  if (!tab.result() && nfc_is<nfc::KeyFob>(app.nfc)) {
    const auto& fob = std::get<nfc::KeyFob>(app.nfc).info;
    if (reader_busy(app, fob.reader, repaint)) return;
    tab.stages.clear();
    tab.fob = fob_on_reader(app);
    auto [sender, receiver] = make_channel<station::ValidationMessage>(app.waker);
    const WorkerStart started = app.workers.validate(fob.reader, fob.chip_uid, std::move(sender));
    if (started) {
      tab.state = validate_state::Checking{std::move(receiver)};
    } else {
      // A failed start is stored as a result too, which keeps later frames from trying again on
      // the same fob.
      tab.state = validate_state::Checked{validation_failure(cannot_start("validate", started.error()))};
    }
  }
}

std::string validate_activity(const ValidateTab& tab, const station::NfcState& nfc) {
  if (tab.checking()) return "Validating...";
  if (tab.result()) return {};
  if (nfc_is<nfc::KeyFob>(nfc)) return "Key fob detected -- starting validation...";
  return reader_prompt(nfc);
}

std::vector<GridRow> validation_rows(const station::ValidationResult& result) {
  return read_back_rows(result, "Chip UID:", colour::kValidGreen, colour::kValidRed);
}

}  // namespace vx::app
