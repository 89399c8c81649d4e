// What the card tabs (Provision, Validate, Re-install, Production (Files)) share: stage rows,
// tracker and stage lines with their colours, the read-back result grid, the folder choices,
// and the per-frame step that runs each tab's rules in turn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/look.hpp"
#include "core/repaint.hpp"
#include "vx/station/nfc_state.hpp"
#include "vx/station/step_tracker.hpp"
#include "vx/station/validation.hpp"

namespace vx::app {

struct StationApp;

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

// A step the run started and never ended, once its verdict is in.
inline constexpr std::string_view kStepNotCompleted = "not completed";
// Once the run is over, a row it started and never ended reads "FAILED: not completed".
void end_open_stages(std::vector<StageEntry>& stages);

struct StyledLine {
  std::string text;
  TextStyle style;
  float indent = 0;
  bool operator==(const StyledLine&) const = default;
};

// "{stage} ... DONE" and the like, size 13.
[[nodiscard]] StyledLine stage_line(const StageEntry& entry);
// Header lines bold without indent; steps indented by 16 at size 13.
[[nodiscard]] StyledLine tracker_line(const station::TrackerEntry& entry);

// The rows of a fob read back (Validate and Production (Files)): the UID under its label
// (which UID the result carries), then each check in the tab's green or red.
template <class Result>
[[nodiscard]] std::vector<GridRow> read_back_rows(const Result& result, std::string uid_label, Rgb green, Rgb red) {
  const auto check = [&](std::string label, bool ok, std::string_view good, std::string_view bad) {
    return GridRow{std::move(label), std::string(ok ? good : bad), coloured(ok ? green : red)};
  };
  const auto present = [&](std::string label, const std::string& value) {
    return value.empty() ? GridRow{std::move(label), "MISSING", coloured(red)}
                         : GridRow{std::move(label), value, coloured(green)};
  };
  return {
      {std::move(uid_label), result.uid, mono()},
      check("Certificates:", result.read_back.certificates_present, "OK", "MISSING"),
      check("Chain:", result.read_back.chain_valid, "OK", "INVALID"),
      present("FESN:", result.fesn),
      present("SPID:", result.spid),
      check("Signature:", result.read_back.signature_valid, "Valid", "INVALID"),
  };
}

// The card-tab steps of a frame, in their order: the connect step's outcome, then each
// tab's worker (results in, starts when a key fob lies on the reader, resets when it is
// lifted); a fob that finished on any of them tells the Journal tab.
void update_card_tabs(StationApp& app, RepaintSchedule& repaint);

// The fob a tab's operation and its result are for: the placement the window counted when
// the tab started on it (a fob lifted and laid down again is a new one) and its chip UID.
struct FobRef {
  std::uint64_t placement = 0;
  ChipUid chip_uid;
  bool operator==(const FobRef&) const = default;
};

// The key fob on the reader now; call only while one lies there.
[[nodiscard]] FobRef fob_on_reader(const StationApp& app);
// Whether the fob a result was made for still lies on the reader: the same placement and the
// same chip UID. A reader that reads the card again or reports an error keeps it; an empty
// reader, another card or another placement does not.
[[nodiscard]] bool fob_still_there(const StationApp& app, const FobRef& fob);

// Every card tab's finished result whose fob is no longer the one on the reader goes, so
// that no tab can show it (a tab just chosen included); running operations stay.
void drop_results_of_other_fobs(StationApp& app);

// What a card tab says while it has no operation of its own: "Waiting for key fob..." only
// while the reader is empty.
[[nodiscard]] std::string reader_prompt(const station::NfcState& nfc);

// For the tabs' steps: whether the reader's state is `State`.
template <class State>
[[nodiscard]] bool nfc_is(const station::NfcState& nfc) {
  return std::holds_alternative<State>(nfc);
}
// A worker of another tab still owns the card on `reader`: the tab starts once it lets go
// (and looks again soon).
[[nodiscard]] bool reader_busy(const StationApp& app, const std::string& reader, RepaintSchedule& repaint);
// "cannot start the {worker} worker: {reason}", logged.
[[nodiscard]] std::string cannot_start(std::string_view worker, const std::string& reason);
// A folder text as the workers get it: without white space around it.
[[nodiscard]] std::string trimmed_folder(const std::string& text);

// A folder chosen with Browse on the Provision tab (the preview follows and the choice is
// saved) or on the Production (Files) tab (saved only).
void choose_container_folder(StationApp& app, std::string folder, bool refresh);
void choose_certs_folder(StationApp& app, std::string folder, bool refresh);

}  // namespace vx::app
