// The window's state record: everything that lives from the first frame to the last. The
// per-frame update (messages in, state transitions) is plain code here; the drawing code only
// reads this record and calls the operations below for what the operator does.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/card_tab.hpp"
#include "core/card_workers.hpp"
#include "core/closing.hpp"
#include "core/container_preview.hpp"
#include "core/journal_tab.hpp"
#include "core/nfc_link.hpp"
#include "core/pin_entry.hpp"
#include "core/production_files_tab.hpp"
#include "core/production_ulvo_tab.hpp"
#include "core/provision_tab.hpp"
#include "core/repaint.hpp"
#include "core/settings.hpp"
#include "core/tab.hpp"
#include "core/validate_tab.hpp"
#include "vx/base/log_buffer.hpp"
#include "vx/station/card_work.hpp"
#include "vx/station/nfc_state.hpp"

namespace vx::app {

inline constexpr std::string_view kNfcMonitorStopped = "NFC monitor stopped";
// Every frame asks for the next one this soon, woken or not: the spinners on nearly every
// screen (waiting for a fob, a worker running) need their frames, and a few changes come
// with no message (another worker letting go of a reader, the close prompt's fob, log lines
// of other threads).
inline constexpr RepaintSchedule::Delay kIdleRepaint = kSpinnerFrame;

struct StationOptions {
  // Wakes the window from any thread (the window's toolkit sleeps until input or a repaint
  // is due): every queue the window reads and the server-driven flow's tracker run it. Empty:
  // nobody is woken, and the frames come as the repaints ask.
  Waker waker;
  NfcLinkOptions nfc;
  std::optional<NfcLink> nfc_link;  // set: used instead of starting the card threads
  std::optional<CardWorkers> workers;  // nothing: the station's workers on their own threads
  // Where the container preview's folder reads run (off the window thread).
  WorkerThreadStart start_preview_read = start_reading_worker;
  std::optional<JournalReader> journal_reader;  // nothing: the Journal tab reads on threads of its own
  std::filesystem::path settings_file = settings_path();
  // The record of running card work the window asks when it closes (tests give their own).
  station::CardWork* work = &station::card_work();
  // Set (the window gives the process's): its PIN source becomes VX_TOKEN_PIN, else the
  // window's PIN field. Nothing: token PINs are not the window's business (tests).
  scp03::TokenAccess* token_access = nullptr;
};

struct StationApp {
  // Builds the record, starts "nfc-monitor" and "nfc-dispatch", restores the folders.
  StationApp(std::shared_ptr<log::LogBuffer> log_buffer, StationOptions options = {});

  // First, so the card threads can be given it: the job the reader threads run when armed.
  std::shared_ptr<ulvo_flow::UlvoJobSlot> ulvo_slot = std::make_shared<ulvo_flow::UlvoJobSlot>();
  // The options' waker, also noting that the window was woken (see update_frame); every
  // channel the window makes for another thread gets it.
  std::shared_ptr<std::atomic<bool>> woken = std::make_shared<std::atomic<bool>>(false);
  Waker waker;

  Tab tab = Tab::NfcInfo;
  std::shared_ptr<log::LogBuffer> log;
  station::NfcState nfc = station::nfc::WaitingForCard{};
  // Counts the cards laid on the reader: a result made for an earlier placement is another
  // fob's (or the same fob's before it was lifted), never the one there now.
  std::uint64_t placement = 0;
  std::string container_folder;
  std::string certs_folder;
  std::filesystem::path settings_file;
  std::string journal_setting;  // the journal file named in the settings (empty: the default)
  std::string station_id_setting;  // the station's name in the journal (empty: the host name)
  std::string line_mode_setting;   // as the settings file spells it (kept when saved again)
  station::LineMode line_mode = station::LineMode::Standard;  // what production works with
  // What the card workers get besides their requests: the production journal (or why there
  // is none, which stops every operation before the fob is touched).
  station::FlowDeps flow;
  PreviewState preview = preview::None{};
  // The newest preview read, until its result is taken. A new read replaces it, so an older
  // read's result has nowhere to go.
  std::optional<Receiver<PreviewResult>> preview_read;
  WorkerThreadStart start_preview_read;

  NfcLink nfc_link;
  bool nfc_stopped_reported = false;

  CardWorkers workers;
  RunTab provision;  // the Provision tab's run
  RunTab reinstall{Tab::Reinstall};  // the Re-install tab's run
  ValidateTab validate;
  ProductionTab production;
  UlvoTab ulvo;
  JournalReader journal_reader;
  JournalTab journal;

  station::CardWork* work;
  ClosingState closing;
  // Last, so that it goes first: a worker still waiting for a PIN is cancelled before the
  // threads are let go of.
  PinEntry pin_entry{waker};
};

// One frame's state work: the NFC messages, the container preview's read, then the card
// tabs' workers (results in, starts when a key fob lies on the reader, resets when it is
// lifted), then the Journal tab's reads, then the PIN prompt; schedules the repaints. A frame after a wake asks for
// the next one at once, as after each NFC message: what came may change the layout, which
// settles a frame later.
void update_frame(StationApp& app, RepaintSchedule& repaint);

// The NFC messages that arrived since the last frame.
void drain_nfc_messages(StationApp& app, RepaintSchedule& repaint);

// The operator picked a tab: a different tab starts with an empty log panel; the Journal
// tab reads the journal anew.
void select_tab(StationApp& app, Tab tab);

// Opens the production journal (the settings' file, else the default place) into `flow`,
// marking what a stopped station left unfinished as interrupted (each one logged); a journal
// that cannot be opened leaves its reason there.
void open_journal(station::FlowDeps& flow, const std::string& setting, const std::string& station_id = {});

// Folders chosen with a Browse button are remembered for the next start.
void remember_folders(const StationApp& app);

// The journal file the station records in (the one opened, else the one it would open).
[[nodiscard]] std::filesystem::path journal_file(const StationApp& app);

// A fob operation ended on one of the card tabs: the Journal tab, when shown, reads anew.
void fob_finished(StationApp& app);

// The Journal tab's step of a frame: its read's result in, the next read started.
void update_journal_tab(StationApp& app, RepaintSchedule& repaint);

// Starts reading the chosen folders for the preview on a worker (the preview shows "Reading"
// meanwhile); folder texts that need no read show their state at once. Nothing starts while
// the station is closing.
void refresh_container_preview(StationApp& app);
// The preview read's result, when it arrived: shown if its folders are still the chosen ones,
// dropped otherwise.
void take_preview_result(StationApp& app, RepaintSchedule& repaint);

}  // namespace vx::app
