// The window's state record: everything that lives from the first frame to the last. The
// per-frame update (messages in, state transitions) is plain code here; the drawing code only
// reads this record and calls the operations below for what the operator does.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/nfc_link.hpp"
#include "core/repaint.hpp"
#include "core/settings.hpp"
#include "core/tab.hpp"
#include "vx/base/log_buffer.hpp"
#include "vx/station/nfc_state.hpp"

namespace vx::app {

inline constexpr std::string_view kNfcMonitorStopped = "NFC monitor stopped";
inline constexpr RepaintSchedule::Delay kIdleRepaint{100};

struct StationOptions {
  NfcLinkOptions nfc;
  std::optional<NfcLink> nfc_link;  // set: used instead of starting the card threads
  std::filesystem::path settings_file = settings_path();
};

struct StationApp {
  // Builds the record, starts "nfc-monitor" and "nfc-dispatch", restores the folders.
  StationApp(std::shared_ptr<log::LogBuffer> log_buffer, StationOptions options = {});

  Tab tab = Tab::NfcInfo;
  std::shared_ptr<log::LogBuffer> log;
  station::NfcState nfc = station::nfc::WaitingForCard{};
  std::string container_folder;
  std::string certs_folder;
  std::filesystem::path settings_file;

  NfcLink nfc_link;
  bool nfc_stopped_reported = false;
};

// One frame's state work: drains the NFC queue without blocking and schedules repaints.
void update_frame(StationApp& app, RepaintSchedule& repaint);

// The NFC messages that arrived since the last frame.
void drain_nfc_messages(StationApp& app, RepaintSchedule& repaint);

// The operator picked a tab: a different tab starts with an empty log panel.
void select_tab(StationApp& app, Tab tab);

// Folders chosen with a Browse button are remembered for the next start.
void remember_folders(const StationApp& app);

}  // namespace vx::app
