/*
 * Runs the Provision and Re-install tabs through one state machine: Idle, Running, then Failed or
 * Finished, and back to Idle when the fob has gone. run_steps drives it frame by frame: it takes
 * in worker messages for both tabs, then resets or starts a run only on the tab shown. A run is
 * tied to the fob remembered at its start, which is how an ended run stays on screen and is not
 * repeated while that fob lies there. The remaining functions turn the state and the summary into
 * text and rows.
 */
#include "core/provision_tab.hpp"

#include <filesystem>
#include <type_traits>

#include "core/log_targets.hpp"
#include "core/station_app.hpp"
#include "vx/base/log.hpp"

namespace vx::app {
namespace {

namespace nfc = station::nfc;

// The caller must have checked that app.nfc holds a KeyFob, as std::get throws otherwise. Setup
// errors end the run as Failed without starting a worker.
void start_run(StationApp& app, RunTab& run, RepaintSchedule& repaint) {
  const bool reinstall = run.tab == Tab::Reinstall;
  const auto& fob = std::get<nfc::KeyFob>(app.nfc).info;
  // Returning here leaves the run Idle, so a later frame tries again.
  if (reader_busy(app, fob.reader, repaint)) return;
  // Remembered before the checks below, so that a refusal also belongs to this fob: it stays on
  // show until the fob leaves, and is not raised again each frame.
  run.fob = fob_on_reader(app);
  std::string container;
  std::string certs;
  if (!reinstall) {
    container = trimmed_folder(app.container_folder);
    certs = trimmed_folder(app.certs_folder);
    if (container.empty()) {
      run.state = run_state::Failed{std::string(kSelectContainer), station::ErrorKind::Setup};
      return;
    }
    if (certs.empty()) {
      run.state = run_state::Failed{std::string(kSelectCerts), station::ErrorKind::Setup};
      return;
    }
  }
  // The chosen reader need not be the one the fob was seen on, hence the second busy check below.
  auto reader = app.workers.choose_reader();
  if (!reader) {
    run.state = run_state::Failed{std::string(kNoPiccReader), station::ErrorKind::Setup};
    return;
  }
  if (reader_busy(app, *reader, repaint)) return;
  run.stages.clear();
  run.state = run_state::Running{};
  auto [sender, receiver] = make_channel<station::RunMessage>(app.waker);
  run.messages = std::move(receiver);
  const WorkerStart started =
      reinstall ? app.workers.reinstall(std::move(*reader), fob.chip_uid, std::move(sender))
                : app.workers.provision(station::ProvisionRequest{container, certs, std::move(*reader), fob.chip_uid},
                                        std::move(sender));
  // Undoes the Running state set above. The receiver goes too; otherwise the next poll could find
  // the channel closed and replace this error with the general one for a lost worker.
  if (!started) {
    run.messages.reset();
    run.state = run_state::Failed{cannot_start(reinstall ? "re-install" : "provisioning", started.error())};
  }
}

}  // namespace

// Takes everything that is waiting in one call. A run ends by a result or by a closed channel, and
// both ways close its open stages and drop the receiver, which stops the loop.
void take_run_messages(RunTab& tab, RepaintSchedule& repaint) {
  while (tab.messages) {
    auto received = tab.messages->try_recv();
    if (received.status == RecvStatus::Empty) break;
    if (received.status == RecvStatus::Disconnected) {
      // The channel closed before a result was taken, so the worker ended without one.
      tab.state = run_state::Failed{std::string(kProvisionWorkerTerminated)};
      end_open_stages(tab.stages);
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
            tab.state = run_state::Failed{std::move(message.text), message.error_kind};
            ended = true;
          } else {
            tab.state = run_state::Finished{std::move(message.summary)};
            ended = true;
          }
        },
        *received.value);
    if (ended) {
      end_open_stages(tab.stages);
      tab.messages.reset();
      log::debug(kResultsLog, "run result taken");
    }
  }
  if (tab.running()) repaint.request_after(kSpinnerFrame);  // its messages wake the window
}

// Leaves the receiver alone: run_steps calls this only for ended runs, whose receiver is already
// gone.
void RunTab::reset() {
  state = run_state::Idle{};
  stages.clear();
  fob = {};
}

void run_steps(StationApp& app, RepaintSchedule& repaint) {
  for (RunTab* run : {&app.provision, &app.reinstall}) {
    // Done before the tab check, so a run that goes on in the background still gets its stages and
    // result.
    take_run_messages(*run, repaint);
    if (app.tab != run->tab) continue;
    // Only an ended run is dropped; lifting the fob during a run does not reset it.
    if (run->ended() && !fob_still_there(app, run->fob)) {
      run->reset();
      repaint.request_now();
    }
    // Follows the reset on purpose of order: if another key fob already lies on the reader, its
    // run can start in this same frame.
    if (run->idle() && nfc_is<nfc::KeyFob>(app.nfc)) start_run(app, *run, repaint);
  }
}

std::string run_activity(const RunTab& run, const station::NfcState& nfc, std::string_view running,
                         std::string_view starting) {
  if (run.running()) return std::string(running);
  if (run.ended()) return {};
  if (nfc_is<nfc::KeyFob>(nfc)) return std::string(starting);
  return reader_prompt(nfc);
}

std::string provision_activity(const RunTab& run, const station::NfcState& nfc) {
  return run_activity(run, nfc, "Provisioning...", "Key fob detected -- starting provisioning...");
}

// Transaction, chip UID, stage and exchange count are always listed; the other rows appear only
// when the summary has a value for them.
std::vector<GridRow> summary_rows(const provision::ProvisionSummary& summary) {
  std::vector<GridRow> rows{{"Transaction:", summary.transaction_id, {}}, {"Chip UID:", summary.fob_uid, mono()}};
  if (!summary.fesn.empty()) rows.push_back({"FESN:", summary.fesn, mono()});
  if (!summary.spid.empty()) rows.push_back({"SPID:", summary.spid, mono()});
  if (summary.sleep_mode_line) rows.push_back({"Power saving:", *summary.sleep_mode_line, mono()});
  rows.push_back({"Stage reached:", summary.stage_name, {}});
  rows.push_back({"APDU exchanges:", std::to_string(summary.apdu_count), {}});
  if (!summary.source.empty()) rows.push_back({"Container:", summary.source, mono()});
  if (summary.journal_id) rows.push_back({"Journal row:", std::to_string(*summary.journal_id), {}});
  return rows;
}

void use_parent_of_container(StationApp& app) {
  const std::filesystem::path container(app.container_folder);
  const auto parent = container.parent_path();
  // Leaves the certificates folder unchanged when there is no real parent: "/data/c1" gives
  // "/data", but "c1" has an empty parent and "/" is its own.
  if (app.container_folder.empty() || parent.empty() || parent == container) return;
  app.certs_folder = parent.string();
  refresh_container_preview(app);
}

}  // namespace vx::app
