/*
 * Turns stage, tracker and reader states into the lines the card tabs show, and runs the tabs'
 * steps for one frame. A frame takes the connect outcome, drops results whose fob has gone, and
 * then lets the run, validate and production steps work. Each result is tied to its fob by
 * placement and chip UID, which decides whether it may stay. Comparing the tabs' activity before
 * and after the steps shows when a worker has finished.
 */
#include "core/card_tab.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

#include "core/log_targets.hpp"
#include "core/station_app.hpp"
#include "vx/base/log.hpp"
#include "vx/base/text.hpp"

namespace vx::app {
namespace {

constexpr float kLineSize = 13;

}  // namespace

void upsert_stage(std::vector<StageEntry>& stages, const std::string& name, station::StageStatus status,
                  const std::string& detail) {
  // A known name is updated in place, so rows keep the order in which their stages first appeared.
  const auto row = std::find_if(stages.begin(), stages.end(), [&](const StageEntry& entry) { return entry.name == name; });
  if (row != stages.end()) {
    row->status = status;
    row->detail = detail;
  } else {
    stages.push_back({name, status, detail});
  }
}

void end_open_stages(std::vector<StageEntry>& stages) {
  for (auto& stage : stages) {
    // Rows that ended on their own keep their status and detail.
    if (stage.status != station::StageStatus::InProgress) continue;
    stage.status = station::StageStatus::Failed;
    stage.detail = std::string(kStepNotCompleted);
  }
}

StyledLine stage_line(const StageEntry& entry) {
  std::string text = entry.name;
  Rgb tone = colour::kStageInProgress;
  switch (entry.status) {
    case station::StageStatus::InProgress: text += " ... IN PROGRESS"; break;
    case station::StageStatus::Done: text += " ... DONE", tone = colour::kStageDone; break;
    case station::StageStatus::Failed: text += " ... FAILED", tone = colour::kStageFailed; break;
  }
  // With the name "Read" and the detail "timeout", a failure reads "Read ... FAILED: timeout"; in
  // the other states the detail follows after a space. An empty detail adds nothing.
  if (!entry.detail.empty()) text += (entry.status == station::StageStatus::Failed ? ": " : " ") + entry.detail;
  return {std::move(text), coloured(tone, kLineSize), 0};
}

StyledLine tracker_line(const station::TrackerEntry& entry) {
  if (entry.header) return {entry.name, bold(), 0};
  constexpr float kIndent = 16;
  return std::visit(
      [&](const auto& status) -> StyledLine {
        using Status = std::decay_t<decltype(status)>;
        namespace ts = station::tracker_status;
        if constexpr (std::is_same_v<Status, ts::InProgress>) {
          return {entry.name + " ... IN PROGRESS", coloured(colour::kTrackerInProgress, kLineSize), kIndent};
        } else if constexpr (std::is_same_v<Status, ts::Done>) {
          return {entry.name + " ... DONE", coloured(colour::kStageDone, kLineSize), kIndent};
        } else if constexpr (std::is_same_v<Status, ts::Pending>) {
          return {entry.name, coloured(colour::kTrackerPending, kLineSize), kIndent};
        } else {
          // Takes every status not named above and reads its `detail`. A new status without that
          // member fails to compile here, and one that has it would be shown as FAILED unless it
          // gets its own branch.
          return {entry.name + " ... FAILED: " + status.detail, coloured(colour::kStageFailed, kLineSize), kIndent};
        }
      },
      entry.status);
}

FobRef fob_on_reader(const StationApp& app) {
  // std::get throws std::bad_variant_access if the state is anything but a key fob, so the caller
  // must have checked the state.
  return {app.placement, std::get<station::nfc::KeyFob>(app.nfc).info.chip_uid};
}

bool fob_still_there(const StationApp& app, const FobRef& fob) {
  if (fob.placement != app.placement) return false;
  if (const auto* key_fob = std::get_if<station::nfc::KeyFob>(&app.nfc)) return key_fob->info.chip_uid == fob.chip_uid;
  // In these two states there is no chip UID to compare, so the equal placement alone keeps the
  // result.
  return nfc_is<station::nfc::ReadingCard>(app.nfc) || nfc_is<station::nfc::NfcError>(app.nfc);
}

void drop_results_of_other_fobs(StationApp& app) {
  const auto gone = [&](const FobRef& fob, std::string_view tab) {
    if (fob_still_there(app, fob)) return false;
    log::debug(kAppLog, "{} tab: its result is for a fob no longer on the reader", tab);
    return true;
  };
  for (RunTab* run : {&app.provision, &app.reinstall}) {
    // The order of the tests matters: a run that has not ended is kept even if its fob is gone,
    // and `gone` writes its log line only when there is something to drop.
    if (run->ended() && gone(run->fob, tab_label(run->tab))) run->reset();
  }
  if (app.validate.result() && gone(app.validate.fob, tab_label(Tab::Validate))) app.validate.reset();
  if (app.production.result() && gone(app.production.fob, tab_label(Tab::ProductionFiles))) app.production.reset();
}

std::string reader_prompt(const station::NfcState& nfc) {
  return std::visit(
      [](const auto& state) -> std::string {
        using State = std::decay_t<decltype(state)>;
        namespace n = station::nfc;
        // Each reader state needs its own line here; a state without one would reach the end of
        // the lambda with no value returned.
        if constexpr (std::is_same_v<State, n::NoReader>) return "No reader: connect the PICC reader.";
        if constexpr (std::is_same_v<State, n::WaitingForCard>) return "Waiting for key fob...";
        if constexpr (std::is_same_v<State, n::ReadingCard>) return "Reading the fob...";
        if constexpr (std::is_same_v<State, n::NfcError>) return "Reader error: " + state.text;
        if constexpr (std::is_same_v<State, n::KeyFob>) return "Key fob " + state.info.chip_uid.hex() + " on the reader.";
        if constexpr (std::is_same_v<State, n::OtherCard>) return "Not a key fob: lay a key fob on the reader.";
      },
      nfc);
}

std::string trimmed_folder(const std::string& text) { return std::string(vx::trim_white_space(text)); }

std::string cannot_start(std::string_view worker, const std::string& reason) {
  std::string text = fmt::format("cannot start the {} worker: {}", worker, reason);
  // The finished text is passed as an argument, so braces inside the reason are not read as format
  // fields.
  log::error(kAppLog, "{}", text);
  return text;
}

bool reader_busy(const StationApp& app, const std::string& reader, RepaintSchedule& repaint) {
  // The `busy` callback may be unset, in which case the reader counts as free.
  if (!app.workers.busy || !app.workers.busy(reader)) return false;
  repaint.request_after(kWorkerRepaint);
  return true;
}

void update_card_tabs(StationApp& app, RepaintSchedule& repaint) {
  take_connect_outcome(app, repaint);
  // Comes before the steps, so that they already see the tabs without results of a fob that has
  // gone.
  drop_results_of_other_fobs(app);
  // A worker whose messages end within the frame has finished its fob (or given up on it).
  const bool provision = app.provision.messages.has_value();
  const bool reinstall = app.reinstall.messages.has_value();
  const bool validate = app.validate.checking();
  const bool production = app.production.running();
  run_steps(app, repaint);
  validate_steps(app, repaint);
  production_steps(app, repaint);
  // Active before the steps and inactive now means the worker ended in this frame. A worker that
  // was started in this frame and failed at once was not active before, so it does not count.
  // Several workers ending together give a single call.
  if ((provision && !app.provision.messages) || (reinstall && !app.reinstall.messages) || (validate && !app.validate.checking()) ||
      (production && !app.production.running())) {
    fob_finished(app);
  }
}

void choose_container_folder(StationApp& app, std::string folder, bool refresh) {
  app.container_folder = std::move(folder);
  // The preview is handed only `app`, so the new folder has to be stored before this call.
  if (refresh) refresh_container_preview(app);
  remember_folders(app);
}

void choose_certs_folder(StationApp& app, std::string folder, bool refresh) {
  app.certs_folder = std::move(folder);
  if (refresh) refresh_container_preview(app);
  remember_folders(app);
}

}  // namespace vx::app
