#include "core/provision_tab.hpp"

#include <filesystem>
#include <type_traits>

#include "core/log_targets.hpp"
#include "core/station_app.hpp"
#include "vx/base/log.hpp"

namespace vx::app {
namespace {

namespace nfc = station::nfc;

void start_run(StationApp& app, RepaintSchedule& repaint) {
  const bool reinstall = app.tab == Tab::Reinstall;
  const auto& fob = std::get<nfc::KeyFob>(app.nfc).info;
  if (reader_busy(app, fob.reader, repaint)) return;
  std::string container;
  std::string certs;
  if (!reinstall) {
    container = trimmed_folder(app.container_folder);
    certs = trimmed_folder(app.certs_folder);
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
  if (reader_busy(app, *reader, repaint)) return;
  app.run.stages.clear();
  app.run.state = run_state::Running{};
  auto [sender, receiver] = make_channel<station::RunMessage>(app.waker);
  app.run.messages = std::move(receiver);
  const WorkerStart started =
      reinstall ? app.workers.reinstall(std::move(*reader), fob.chip_uid, std::move(sender))
                : app.workers.provision(station::ProvisionRequest{container, certs, std::move(*reader), fob.chip_uid},
                                        std::move(sender));
  if (!started) {
    app.run.messages.reset();
    app.run.state = run_state::Failed{cannot_start(reinstall ? "re-install" : "provisioning", started.error())};
  }
}

}  // namespace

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
    if (ended) {
      tab.messages.reset();
      log::debug(kResultsLog, "run result taken");
    }
  }
  if (tab.running()) repaint.request_after(kRunRepaint);
}

void run_steps(StationApp& app, RepaintSchedule& repaint) {
  take_run_messages(app.run, repaint);
  const bool run_tab = app.tab == Tab::Provision || app.tab == Tab::Reinstall;
  if (run_tab && app.run.idle() && nfc_is<nfc::KeyFob>(app.nfc)) start_run(app, repaint);
  const bool ended = std::holds_alternative<run_state::Failed>(app.run.state) ||
                     std::holds_alternative<run_state::Finished>(app.run.state);
  if (run_tab && ended && nfc_is<nfc::WaitingForCard>(app.nfc)) {
    app.run.state = run_state::Idle{};
    app.run.stages.clear();
  }
}

std::string run_activity(const RunTab& run, const station::NfcState& nfc, std::string_view running,
                         std::string_view starting) {
  if (run.running()) return std::string(running);
  if (run.idle() && nfc_is<nfc::KeyFob>(nfc)) return std::string(starting);
  return "Waiting for key fob...";
}

std::string provision_activity(const RunTab& run, const station::NfcState& nfc) {
  return run_activity(run, nfc, "Provisioning...", "Key fob detected -- starting provisioning...");
}

std::vector<GridRow> summary_rows(const provision::ProvisionSummary& summary) {
  std::vector<GridRow> rows{{"Transaction:", summary.transaction_id, {}}, {"Fob UID:", summary.fob_uid, {}}};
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
  if (app.container_folder.empty() || parent.empty() || parent == container) return;
  app.certs_folder = parent.string();
  refresh_container_preview(app);
}

}  // namespace vx::app
