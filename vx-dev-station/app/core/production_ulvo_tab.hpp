// The Production (ULVO) tab: the connection to the key server (made by the connect step, off
// the window thread), the Report Usage switch the flow reads, the flow's tracker and the
// outcome of the last server-driven fob; the rules that run the connect step, take its
// outcome and arm the reader threads' job only while the tab is shown; and what the tab's
// panel shows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/look.hpp"
#include "core/repaint.hpp"
#include "core/secret_field.hpp"
#include "vx/base/channel.hpp"
#include "vx/provision/audit.hpp"
#include "vx/station/nfc_message.hpp"
#include "vx/station/operator_action.hpp"
#include "vx/station/step_tracker.hpp"
#include "vx/ulvo_flow/connect_step.hpp"
#include "vx/ulvo_flow/job.hpp"

namespace vx::app {

struct StationApp;

// The configuration path the tab starts with: "data/ulvo-config.toml" when that file exists,
// else "ulvo-config.toml" when that exists, else empty.
[[nodiscard]] std::string default_ulvo_config_path(const std::function<bool(const std::string&)>& exists);

namespace ulvo_state {
// No connection: before the first connect step, or after one that did not log in (its error).
// Typing the passphrase tries again.
struct NotConnected {
  std::optional<std::string> error;
};
// The connect step runs on its own thread.
struct Connecting {
  Receiver<ulvo_flow::ConnectOutcome> outcome;
  bool passphrase_edited = false;  // since it started: what stands then is tried once it answers
};
// Logged in, but the seed request or the key derivation failed. The connection is held until
// the program ends and never replaced, so no fob is provisioned from it.
struct Failed {
  std::shared_ptr<ulvo::UlvoConnection> connection;
  std::string status;
  std::optional<std::string> error;
};
// Connection, seed and container key are there: the fobs placed on the tab are provisioned.
struct Connected {
  std::shared_ptr<ulvo::UlvoConnection> connection;
  std::string seed_uuid;
  ulvo_flow::ServerValues values;
  ulvo::ContainerKey container_key;
  std::string status;  // the connect step's line, then the last fob's
};
}  // namespace ulvo_state
using UlvoConnectionState =
    std::variant<ulvo_state::NotConnected, ulvo_state::Connecting, ulvo_state::Failed, ulvo_state::Connected>;

struct UlvoTab {
  std::string config_path;
  // Wiped once a connection is held: the passphrase has done its work either way.
  SecretField passphrase;
  UlvoConnectionState server = ulvo_state::NotConnected{};

  std::shared_ptr<ulvo_flow::ReportUsageFlag> report_usage = std::make_shared<ulvo_flow::ReportUsageFlag>(false);
  std::shared_ptr<station::StepTracker> tracker = std::make_shared<station::StepTracker>();
  std::optional<provision::ProvisionSummary> outcome;
  // A server-driven fob that ended before its run produced a summary: why, and its kind.
  std::optional<std::string> failure;
  station::ErrorKind failure_kind = station::ErrorKind::None;
  ChipUid chip_uid;  // the fob the outcome or failure is for

  [[nodiscard]] bool connected() const { return std::holds_alternative<ulvo_state::Connected>(server); }
  // The connection held (failed or connected), else null.
  [[nodiscard]] ulvo::UlvoConnection* held_connection() const;
};

// What the tab's panel shows under the fields, top to bottom (the tracker and the outcome
// follow the status line).
struct UlvoPanel {
  bool prompt = false;               // "Enter config path and key passphrase to connect."
  std::optional<std::string> error;  // the connect step's error
  std::string status;                // the connect step's line, then the last fob's; may be empty
  bool status_busy = false;          // drawn with a spinner while the connect step runs
};
[[nodiscard]] UlvoPanel ulvo_panel(const UlvoTab& tab);

// The line over the tab while it has no verdict: once connected, "Provisioning..." while a
// fob's steps come in, else what the reader holds; nothing before (the panel asks to connect).
[[nodiscard]] std::string ulvo_activity(const UlvoTab& tab, const station::NfcState& nfc);
// The last fob's rows: card UID, FESN, SPID, power saving, APDU exchanges.
[[nodiscard]] std::vector<GridRow> ulvo_outcome_rows(const provision::ProvisionSummary& summary);

// The passphrase field changed: the connect step starts when there is a passphrase and a
// configuration path and no connection; while one runs, the change is tried once it answered.
void ulvo_passphrase_edited(StationApp& app);
// The connect step's outcome, when it arrived (repainting soon while it runs).
void take_connect_outcome(StationApp& app, RepaintSchedule& repaint);
// The reader threads' job is armed while the tab is shown and connected, cleared elsewhere.
void follow_tab_with_ulvo_slot(StationApp& app);
// A server-driven fob ended: its status line, and its summary unless the flow gave up early.
// A success the journal could not record reads "ULVO Provisioning: provisioned, but the
// journal could not record it: {reason}".
void take_ulvo_result(UlvoTab& tab, station::nfc_msg::UlvoFinished finished);
// The fob was lifted: its outcome and steps are no longer shown.
void ulvo_fob_lifted(UlvoTab& tab);

}  // namespace vx::app
