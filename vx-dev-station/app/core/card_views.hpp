// What the card tabs show, as data: activity texts, stage and tracker lines with their
// colours, and the result grids. The drawing code lays these out; tests check them here.
#pragma once

#include <string>
#include <vector>

#include "core/look.hpp"
#include "core/nfc_info_model.hpp"
#include "core/run_tab.hpp"
#include "vx/provision/audit.hpp"
#include "vx/station/nfc_state.hpp"
#include "vx/station/production.hpp"
#include "vx/station/step_tracker.hpp"
#include "vx/station/validation.hpp"

namespace vx::app {

namespace colour {
inline constexpr Rgb kStageInProgress{100, 180, 255};
inline constexpr Rgb kStageDone{80, 200, 80};
inline constexpr Rgb kStageFailed{255, 100, 100};
inline constexpr Rgb kTrackerInProgress{100, 160, 255};
inline constexpr Rgb kTrackerPending{140, 140, 140};
inline constexpr Rgb kValidGreen{60, 200, 80};
inline constexpr Rgb kValidRed{220, 60, 60};
inline constexpr Rgb kProductionRed{220, 90, 90};
}  // namespace colour

struct StyledLine {
  std::string text;
  TextStyle style;
  float indent = 0;
  bool operator==(const StyledLine&) const = default;
};

// "Provisioning..." / "Key fob detected -- starting provisioning..." / "Waiting for key fob...".
[[nodiscard]] std::string provision_activity(const RunTab& run, const station::NfcState& nfc);
[[nodiscard]] std::string reinstall_activity(const RunTab& run, const station::NfcState& nfc);

// "{stage} ... DONE" and the like, size 13.
[[nodiscard]] StyledLine stage_line(const StageEntry& entry);
// Header lines bold without indent; steps indented by 16 at size 13.
[[nodiscard]] StyledLine tracker_line(const station::TrackerEntry& entry);

[[nodiscard]] std::vector<GridRow> summary_rows(const provision::ProvisionSummary& summary);
[[nodiscard]] std::vector<GridRow> validation_rows(const station::ValidationResult& result);
[[nodiscard]] std::vector<GridRow> production_rows(const station::ProductionResult& result);

}  // namespace vx::app
