// The card tabs' per-frame rules: take each worker's messages, start the selected tab's
// worker when a key fob lies on the reader, and ready the tab again when the fob is lifted.
#include <filesystem>
#include <type_traits>

#include "core/station_app.hpp"
#include "core/log_targets.hpp"
#include "vx/base/log.hpp"
#include "vx/base/text.hpp"

namespace vx::app {
namespace {

namespace nfc = station::nfc;
constexpr std::string_view kLog = kAppLog;

std::string trimmed(const std::string& text) { return std::string(vx::trim_white_space(text)); }

template <class State>
bool nfc_is(const StationApp& app) {
  return std::holds_alternative<State>(app.nfc);
}

std::string cannot_start(std::string_view worker, const std::string& reason) {
  std::string text = fmt::format("cannot start the {} worker: {}", worker, reason);
  log::error(kLog, "{}", text);
  return text;
}

// A worker of another tab still owns the card there: this tab starts once it lets go.
bool reader_busy(const StationApp& app, const std::string& reader, RepaintSchedule& repaint) {
  if (!app.workers.busy || !app.workers.busy(reader)) return false;
  repaint.request_after(kWorkerRepaint);
  return true;
}

// Starts the provisioning or the re-install worker, whichever tab is selected, for the fob on the
// reader. Both use `app.run`, so they share one state and one stage list. A busy reader returns
// with the state unchanged, which lets a later frame try again. A missing folder or reader sets
// Failed, and that holds until run_steps sees the reader empty. Call it only while a key fob lies
// there, since std::get throws otherwise.
void start_run(StationApp& app, RepaintSchedule& repaint) {
  const bool reinstall = app.tab == Tab::Reinstall;
  const auto& fob = std::get<nfc::KeyFob>(app.nfc).info;
  if (reader_busy(app, fob.reader, repaint)) return;
  std::string container;
  std::string certs;
  // Re-install takes no folders, so empty folder choices do not stop it.
  if (!reinstall) {
    container = trimmed(app.container_folder);
    certs = trimmed(app.certs_folder);
    if (container.empty()) {
      app.run.state = run_state::Failed{std::string(kSelectContainer)};
      return;
    }
    if (certs.empty()) {
      app.run.state = run_state::Failed{std::string(kSelectCerts)};
      return;
    }
  }
  auto reader = app.workers.choose_reader();
  if (!reader) {
    app.run.state = run_state::Failed{std::string(kNoPiccReader)};
    return;
  }
  // The chosen reader may be another one than the reader the fob was reported on, so it gets its
  // own busy check.
  if (reader_busy(app, *reader, repaint)) return;
  app.run.stages.clear();
  app.run.state = run_state::Running{};
  auto [sender, receiver] = make_channel<station::RunMessage>();
  // The tab keeps the receiving end and the worker gets the sender. A set `messages` is also what
  // marks the run as active for update_card_tabs.
  app.run.messages = std::move(receiver);
  const WorkerStart started =
      reinstall ? app.workers.reinstall(std::move(*reader), fob.chip_uid, std::move(sender))
                : app.workers.provision(station::ProvisionRequest{container, certs, std::move(*reader), fob.chip_uid},
                                        std::move(sender));
  if (!started) {
    // No worker is running, so the receiver goes too; left in place, the run would still look
    // active.
    app.run.messages.reset();
    app.run.state = run_state::Failed{cannot_start(reinstall ? "re-install" : "provisioning", started.error())};
  }
}

// Messages are taken first and on whichever tab is shown, so an end that arrives in this frame
// already counts below. Starting and resetting need one of the two run tabs to be selected.
void run_steps(StationApp& app, RepaintSchedule& repaint) {
  take_run_messages(app.run, repaint);
  const bool run_tab = app.tab == Tab::Provision || app.tab == Tab::Reinstall;
  if (run_tab && app.run.idle() && nfc_is<nfc::KeyFob>(app)) start_run(app, repaint);
  const bool ended = std::holds_alternative<run_state::Failed>(app.run.state) ||
                     std::holds_alternative<run_state::Finished>(app.run.state);
  // Only an empty reader readies the tab again. A reader error or a card being read leaves the
  // outcome and its stages on show, and a fob that stays put is not run a second time.
  if (run_tab && ended && nfc_is<nfc::WaitingForCard>(app)) {
    app.run.state = run_state::Idle{};
    app.run.stages.clear();
  }
}

void validate_steps(StationApp& app, RepaintSchedule& repaint) {
  ValidateTab& tab = app.validate;
  take_validate_messages(tab, repaint);
  // While the worker's channel is open, nothing below may clear or start; its messages are taken
  // even when another tab is selected.
  if (app.tab != Tab::Validate || tab.messages) return;
  if (nfc_is<nfc::WaitingForCard>(app) && tab.result) {
    tab.result.reset();
    tab.stages.clear();
  }
  // A result that is still held blocks a new start, so a fob left on the reader is not checked
  // over and over.
  if (!tab.result && nfc_is<nfc::KeyFob>(app)) {
    const auto& fob = std::get<nfc::KeyFob>(app.nfc).info;
    if (reader_busy(app, fob.reader, repaint)) return;
    tab.stages.clear();
    auto [sender, receiver] = make_channel<station::ValidationMessage>();
    tab.messages = std::move(receiver);
    const WorkerStart started = app.workers.validate(fob.reader, fob.chip_uid, std::move(sender));
    if (!started) {
      tab.messages.reset();
      // A failed start is stored as a result. That shows the reason and also keeps the next frame
      // from trying again while the same fob lies there.
      tab.result = validation_failure(cannot_start("validate", started.error()));
    }
  }
}

void production_steps(StationApp& app, RepaintSchedule& repaint) {
  ProductionTab& tab = app.production;
  // A running worker is still served after the user changes to another tab; without one, a tab
  // that is not selected has nothing to do.
  if (app.tab != Tab::ProductionFiles && !tab.messages) return;
  take_production_messages(tab);
  if (tab.messages) {
    // A reader error during the run counts the same as an empty reader. The flag is not taken back
    // here when a card shows up again.
    if (nfc_is<nfc::WaitingForCard>(app) || nfc_is<nfc::NfcError>(app)) tab.card_removed = true;
    repaint.request_after(kWorkerRepaint);
    repaint.request_after(kProductionRepaint);
    return;
  }
  if (!tab.result && nfc_is<nfc::KeyFob>(app)) {
    const auto& fob = std::get<nfc::KeyFob>(app.nfc).info;
    if (reader_busy(app, fob.reader, repaint)) return;
    tab.reset();
    // `max_attempts` is read after the reset, so the request carries the value that reset() leaves
    // in the tab. The request names the fob by both its card UID and its chip UID.
    station::ProductionRequest request{fob.reader, fob.card_uid, trimmed(app.container_folder),
                                       trimmed(app.certs_folder), tab.max_attempts, fob.chip_uid};
    auto [sender, receiver] = make_channel<station::ProductionMessage>();
    tab.messages = std::move(receiver);
    const WorkerStart started = app.workers.production(std::move(request), std::move(sender));
    if (!started) {
      tab.messages.reset();
      tab.result = production_failure(cannot_start("production", started.error()));
      // No worker started that could report the UID, so it is filled in from the reader state.
      tab.result->uid = fob.card_uid;
    }
    repaint.request_after(kProductionRepaint);
  } else if (tab.result && nfc_is<nfc::WaitingForCard>(app)) {
    log::debug(kLog, "production tab reset: the fob was lifted");
    tab.reset();
    // Asks for a frame at once, so the cleared tab does not wait for the next timed repaint.
    repaint.request_now();
  }
  // Frames keep coming while a result is held, and a later one can then find the reader empty and
  // reset the tab.
  if (tab.result) repaint.request_after(kProductionRepaint);
}

}  // namespace

void update_card_tabs(StationApp& app, RepaintSchedule& repaint) {
  take_connect_outcome(app, repaint);
  // A worker whose messages end within the frame has finished its fob (or given up on it).
  const bool run = app.run.messages.has_value();
  const bool validate = app.validate.messages.has_value();
  const bool production = app.production.messages.has_value();
  run_steps(app, repaint);
  validate_steps(app, repaint);
  production_steps(app, repaint);
  // A channel open before the steps and gone after them closed within this frame. A start that
  // failed in this frame had no channel beforehand and is left out.
  if ((run && !app.run.messages) || (validate && !app.validate.messages) ||
      (production && !app.production.messages)) {
    fob_finished(app);
  }
}

void choose_container_folder(StationApp& app, std::string folder, bool refresh) {
  app.container_folder = std::move(folder);
  // Has to follow the assignment, because the preview can get the new folder only from `app`.
  if (refresh) refresh_container_preview(app);
  remember_folders(app);
}

void choose_certs_folder(StationApp& app, std::string folder, bool refresh) {
  app.certs_folder = std::move(folder);
  if (refresh) refresh_container_preview(app);
  remember_folders(app);
}

// Takes the folder above the container as the certificate folder: `/data/out/box` gives
// `/data/out`. Nothing changes when the container is empty, when it is a bare name such as `box`
// with no parent, or when it is the root, whose parent is the root itself.
void use_parent_of_container(StationApp& app) {
  const std::filesystem::path container(app.container_folder);
  const auto parent = container.parent_path();
  if (app.container_folder.empty() || parent.empty() || parent == container) return;
  app.certs_folder = parent.string();
  refresh_container_preview(app);
}

}  // namespace vx::app
