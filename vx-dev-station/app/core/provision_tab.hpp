// The Provision tab: one run at a time, its stage rows and its outcome, and the rules that
// start a run when a key fob is placed and reset it when lifted. The Re-install tab runs
// through the same state (reinstall_tab.hpp): what a run shows is the same on both.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/card_tab.hpp"
#include "core/tab.hpp"
#include "core/repaint.hpp"
#include "vx/base/channel.hpp"
#include "vx/provision/audit.hpp"
#include "vx/station/nfc_state.hpp"
#include "vx/station/operator_action.hpp"
#include "vx/station/provision_worker.hpp"

namespace vx::app {

struct StationApp;

namespace run_state {
struct Idle {};
struct Running {};
struct Failed {
  std::string text;
  station::ErrorKind kind = station::ErrorKind::Internal;
};
struct Finished {
  provision::ProvisionSummary summary;
};
}  // namespace run_state
using RunState = std::variant<run_state::Idle, run_state::Running, run_state::Failed, run_state::Finished>;

inline constexpr std::string_view kProvisionWorkerTerminated = "provision worker terminated";
inline constexpr std::string_view kNoPiccReader = "No PICC reader found.";
inline constexpr std::string_view kSelectContainer = "Select a container folder first.";
inline constexpr std::string_view kSelectCerts = "Select a certificates folder first.";

struct RunTab {
  explicit RunTab(Tab owner = Tab::Provision) : tab(owner) {}

  Tab tab;  // the tab it belongs to: Provision or Re-install
  RunState state = run_state::Idle{};
  FobRef fob;  // the fob the run (or its refusal) is for
  std::optional<Receiver<station::RunMessage>> messages;
  std::vector<StageEntry> stages;

  [[nodiscard]] bool idle() const { return std::holds_alternative<run_state::Idle>(state); }
  [[nodiscard]] bool running() const { return std::holds_alternative<run_state::Running>(state); }
  [[nodiscard]] bool ended() const {
    return std::holds_alternative<run_state::Failed>(state) || std::holds_alternative<run_state::Finished>(state);
  }
  // Back to Idle, nothing shown.
  void reset();
};

// Takes the worker's messages; repaints every 80 ms while running.
void take_run_messages(RunTab& tab, RepaintSchedule& repaint);

// The Provision and Re-install tabs' step of a frame: each run's messages in; on the tab
// shown, an ended run whose fob is no longer the one on the reader is dropped, and a run
// starts when a key fob lies on the reader.
void run_steps(StationApp& app, RepaintSchedule& repaint);

// The activity line over a run: `running` while it runs, `starting` for a fob about to be
// started, nothing once it ended (its verdict says what to do), else what the reader holds
// (reader_prompt).
[[nodiscard]] std::string run_activity(const RunTab& run, const station::NfcState& nfc, std::string_view running,
                                       std::string_view starting);
// "Provisioning..." / "Key fob detected -- starting provisioning..." / ...
[[nodiscard]] std::string provision_activity(const RunTab& run, const station::NfcState& nfc);

[[nodiscard]] std::vector<GridRow> summary_rows(const provision::ProvisionSummary& summary);

// The Provision tab's button: the certificates folder becomes the container folder's parent.
void use_parent_of_container(StationApp& app);

}  // namespace vx::app
