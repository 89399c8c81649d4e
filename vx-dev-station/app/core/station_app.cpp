#include "core/station_app.hpp"

#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/log_targets.hpp"
#include "vx/base/log.hpp"
#include "vx/journal/journal.hpp"
#include "vx/ulvo_flow/reader_task.hpp"

namespace vx::app {

namespace nfc = station::nfc;
namespace nfc_msg = station::nfc_msg;

namespace {
constexpr std::string_view kLog = kAppLog;

// For the debug log: which message, and for a reader's result which state (never its fields).
std::string_view nfc_message_name(const station::NfcMessage& message) {
  constexpr std::string_view kStates[] = {"State NoReader", "State WaitingForCard", "State ReadingCard",
                                          "State NfcError", "State KeyFob",         "State OtherCard"};
  static_assert(std::size(kStates) == std::variant_size_v<station::NfcState>);
  if (const auto* state = std::get_if<nfc_msg::State>(&message)) return kStates[state->state.index()];
  constexpr std::string_view kMessages[] = {"CardArrived", "CardRemoved", "Error", "State", "UlvoFinished"};
  static_assert(std::size(kMessages) == std::variant_size_v<station::NfcMessage>);
  return kMessages[message.index()];
}
// The settings' line mode; a misspelt one is said in the log, and the standard sequence runs.
station::LineMode window_line_mode(const std::string& setting) {
  if (setting.empty()) return station::LineMode::Standard;
  if (const auto mode = station::parse_line_mode(setting)) {
    if (*mode == station::LineMode::Fast) log::info(kLog, "fast line mode (settings)");
    return *mode;
  }
  log::warn(kLog, "the settings' line_mode \"{}\" is neither \"standard\" nor \"fast\": the standard sequence runs",
            setting);
  return station::LineMode::Standard;
}

}  // namespace

StationApp::StationApp(std::shared_ptr<log::LogBuffer> log_buffer, StationOptions options)
    : waker([woken = woken, wake = std::move(options.waker)] {
        woken->store(true);
        if (wake) wake();
      }),
      log(std::move(log_buffer)),
      settings_file(std::move(options.settings_file)),
      start_preview_read(std::move(options.start_preview_read)),
      work(options.work) {
  // The flows' stop word is the record this window closes with (tests give their own).
  flow.stopping = [work = work] { return work->stop_requested(); };
  if (auto cfg = load_settings(settings_file)) {
    container_folder = std::move(cfg->container);
    certs_folder = std::move(cfg->certs);
    journal_setting = std::move(cfg->journal);
    station_id_setting = std::move(cfg->station_id);
    line_mode_setting = std::move(cfg->line_mode);
  }
  line_mode = window_line_mode(line_mode_setting);
  // Scripted workers (tests) record nothing; the station's own record every operation.
  if (!options.workers) open_journal(flow, journal_setting, station_id_setting);
  if (!options.nfc.reader_task) options.nfc.reader_task = ulvo_flow::station_reader_task(ulvo_slot, {flow, {}});
  options.nfc.waker = waker;
  // Before any thread starts that may open a token (identification runs on the reader threads).
  if (options.token_access) options.token_access->set_pin_source(window_pin_source(pin_entry.requests));
  // A fast line starts on pcscd's own notice of a fob.
  if (line_mode == station::LineMode::Fast) options.nfc.monitor_wait = transport::MonitorWait::Notify;
  // The server-driven flow writes its rows from a reader thread, with no message.
  ulvo.tracker->wake_on_change(waker);
  nfc_link = options.nfc_link ? std::move(*options.nfc_link) : NfcLink::start(std::move(options.nfc));
  workers = options.workers ? std::move(*options.workers) : thread_card_workers(flow, ulvo.report_usage);
  journal_reader = options.journal_reader ? std::move(*options.journal_reader) : thread_journal_reader();
  ulvo.config_path = default_ulvo_config_path([](const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
  });
}

void open_journal(station::FlowDeps& flow, const std::string& setting, const std::string& station_id) {
  const std::filesystem::path path =
      setting.empty() ? journal::default_journal_path() : std::filesystem::path(setting);
  auto opened = journal::Journal::open(path, {.station_id = station_id});
  if (!opened) {
    flow.journal_unavailable = opened.error();
    log::error(kLog, "{}", opened.error());
    return;
  }
  auto journal = std::make_shared<journal::Journal>(std::move(*opened));
  auto interrupted = journal->mark_interrupted();
  if (!interrupted) {
    flow.journal_unavailable = interrupted.error();
    log::error(kLog, "{}", interrupted.error());
    return;
  }
  for (const auto& operation : *interrupted) {
    log::warn(kLog, "journal: operation {} ({} on fob {}, {}) started {} was interrupted: the station stopped during it",
              operation.id, journal::flow_name(operation.flow), operation.chip_uid,
              operation.source.empty() ? "no container" : operation.source, operation.started_at);
  }
  log::info(kLog, "production journal: {}", path.string());
  flow.journal = std::move(journal);
  flow.pool = std::make_shared<station::ContainerPool>(flow.journal);
}

void drain_nfc_messages(StationApp& app, RepaintSchedule& repaint) {
  bool card_removed = false;
  // A removal ends the frame's messages: the tabs must see the reader empty (and ready
  // themselves for the next fob) before the messages of a fob laid down right after it.
  while (!card_removed) {
    auto received = app.nfc_link.messages().try_recv();
    if (received.status == RecvStatus::Empty) break;
    if (received.status == RecvStatus::Disconnected) {
      if (!app.nfc_stopped_reported) log::error(kLog, "{}: no card will be seen until the station restarts", kNfcMonitorStopped);
      app.nfc_stopped_reported = true;
      app.nfc = nfc::NfcError{std::string(kNfcMonitorStopped)};
      repaint.request_now();
      break;
    }
    log::debug(kLog, "NFC message: {}", nfc_message_name(*received.value));
    std::visit(
        [&](auto& message) {
          using Message = std::decay_t<decltype(message)>;
          if constexpr (std::is_same_v<Message, nfc_msg::CardArrived>) {
            app.nfc = nfc::ReadingCard{};
            ++app.placement;
          } else if constexpr (std::is_same_v<Message, nfc_msg::CardRemoved>) {
            card_removed = true;
            app.nfc = nfc::WaitingForCard{};
            ulvo_fob_lifted(app.ulvo);
          } else if constexpr (std::is_same_v<Message, nfc_msg::Error>) {
            log::error(kLog, "{}", message.text);  // kept in the log panel after the state moves on
            app.nfc = nfc::NfcError{std::move(message.text)};
          } else if constexpr (std::is_same_v<Message, nfc_msg::State>) {
            app.nfc = std::move(message.state);
          } else if constexpr (std::is_same_v<Message, nfc_msg::UlvoFinished>) {
            take_ulvo_result(app.ulvo, std::move(message));
            fob_finished(app);
          }
        },
        *received.value);
    repaint.request_now();
  }
  repaint.request_after(kIdleRepaint);
}

void update_frame(StationApp& app, RepaintSchedule& repaint) {
  if (app.woken->exchange(false)) repaint.request_now();
  drain_nfc_messages(app, repaint);
  take_preview_result(app, repaint);
  update_card_tabs(app, repaint);
  update_journal_tab(app, repaint);
  update_pin_entry(app.pin_entry, repaint);
}

std::filesystem::path journal_file(const StationApp& app) {
  if (app.flow.journal) return app.flow.journal->path();
  return app.journal_setting.empty() ? journal::default_journal_path()
                                     : std::filesystem::path(app.journal_setting);
}

void fob_finished(StationApp& app) {
  if (app.tab == Tab::Journal) ask_journal_figures(app.journal);
}

void update_journal_tab(StationApp& app, RepaintSchedule& repaint) {
  // Nothing is asked while the tab is hidden (no look for changes either); a read already
  // running still lands.
  const bool shown = app.tab == Tab::Journal;
  if (!shown && !app.journal.busy()) return;
  journal_steps(app.journal, {app.journal_reader, journal_file(app), app.flow.clock(), shown, app.waker}, repaint);
}

void select_tab(StationApp& app, Tab tab) {
  if (tab == app.tab) return;
  app.tab = tab;
  app.log->clear();
  drop_results_of_other_fobs(app);
  follow_tab_with_ulvo_slot(app);
  if (tab == Tab::Journal) ask_journal_figures(app.journal);
}

void remember_folders(const StationApp& app) {
  save_settings(app.settings_file,
                Cfg{app.container_folder, app.certs_folder, app.journal_setting, app.station_id_setting,
                    app.line_mode_setting});
}

}  // namespace vx::app
