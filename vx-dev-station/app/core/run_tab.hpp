// The Provision and Re-install tabs' shared state: one run at a time, its stage rows and its
// outcome, and the rules that start a run when a key fob is placed and reset it when lifted.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/repaint.hpp"
#include "vx/base/channel.hpp"
#include "vx/provision/audit.hpp"
#include "vx/station/provision_worker.hpp"
#include "vx/station/validation.hpp"

namespace vx::app {

namespace run_state {
struct Idle {};
struct Running {};
struct Failed {
  std::string text;
};
struct Finished {
  provision::ProvisionSummary summary;
};
}  // namespace run_state
using RunState = std::variant<run_state::Idle, run_state::Running, run_state::Failed, run_state::Finished>;

// One row of a stage list; rows are keyed by name.
struct StageEntry {
  std::string name;
  station::StageStatus status = station::StageStatus::InProgress;
  std::string detail;
  bool operator==(const StageEntry&) const = default;
};

// The row with this name takes the new status and detail; otherwise a row is appended.
void upsert_stage(std::vector<StageEntry>& stages, const std::string& name, station::StageStatus status,
                  const std::string& detail);

inline constexpr std::string_view kProvisionWorkerTerminated = "provision worker terminated";
inline constexpr std::string_view kNoPiccReader = "No PICC reader found.";
inline constexpr std::string_view kSelectContainer = "Select a container folder first.";
inline constexpr std::string_view kSelectCerts = "Select a certificates folder first.";
inline constexpr RepaintSchedule::Delay kRunRepaint{80};

struct RunTab {
  RunState state = run_state::Idle{};
  std::optional<Receiver<station::RunMessage>> messages;
  std::vector<StageEntry> stages;

  [[nodiscard]] bool idle() const { return std::holds_alternative<run_state::Idle>(state); }
  [[nodiscard]] bool running() const { return std::holds_alternative<run_state::Running>(state); }
};

// Takes the worker's messages; repaints every 80 ms while running.
void take_run_messages(RunTab& tab, RepaintSchedule& repaint);

}  // namespace vx::app
