/*
 * Turns passphrase edits into connect attempts, and a successful attempt into a job that the
 * reader threads pick up from the shared slot. The variant in the tab's server field decides what
 * may happen: an edit starts a connect step only from NotConnected, and while one runs the edit is
 * just noted. take_connect_outcome is to be called repeatedly; it polls the channel, moves the
 * state on and arms the slot when connected. Fob results then arrive separately and fill either
 * the outcome or the failure, which stay until the fob is lifted.
 */
#include "core/production_ulvo_tab.hpp"

#include <type_traits>

#include "core/card_tab.hpp"
#include "core/log_targets.hpp"
#include "core/station_app.hpp"
#include "vx/base/log.hpp"
#include "vx/base/text.hpp"
#include "vx/station/journal_entry.hpp"

namespace vx::app {
namespace {


// Requiring NotConnected keeps it to one connect step at a time and protects a connection already
// held, even one in the Failed state. A path made only of white space counts as empty.
bool connect_allowed(const UlvoTab& tab) {
  return std::holds_alternative<ulvo_state::NotConnected>(tab.server) && !tab.passphrase.text().empty() &&
         !vx::trim_white_space(tab.config_path).empty();
}

// Expects connect_allowed to have been checked. The passphrase is copied into a buffer that moves
// to the worker, while the field keeps its text, so the operator can go on typing and try again
// after a failed login.
void start_connect(StationApp& app) {
  UlvoTab& tab = app.ulvo;
  auto [sender, receiver] = make_channel<ulvo_flow::ConnectOutcome>(app.waker);
  const std::string& typed = tab.passphrase.text();
  SecretBytes passphrase(ByteView(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()));
  const WorkerStart started = app.workers.connect(std::string(vx::trim_white_space(tab.config_path)),
                                                 std::move(passphrase), std::move(sender));
  if (!started) {
    std::string error = "cannot start the connect step: " + started.error();
    log::error(kAppLog, "{}", error);
    // Staying in NotConnected lets the next edit try again, now with the reason on show.
    tab.server = ulvo_state::NotConnected{std::move(error)};
    return;
  }
  // The state changes only once the worker has started; from here until the answer is taken, edits
  // are remembered instead of starting a second step.
  tab.server = ulvo_state::Connecting{std::move(receiver)};
}

// The connect step's outcome as the tab's state (what each outcome holds is the step's own
// contract: a connection once logged in, everything once connected).
UlvoConnectionState state_after(ulvo_flow::ConnectOutcome outcome) {
  // All three conditions must hold. A login that brought a connection but no container key falls
  // through to Failed below, which still keeps the connection. Missing server values do not block:
  // defaults stand in for them.
  if (outcome.connected && outcome.connection && outcome.container_key) {
    return ulvo_state::Connected{std::move(outcome.connection), std::move(outcome.seed.seed_uuid),
                                 outcome.values ? std::move(*outcome.values) : ulvo_flow::ServerValues{},
                                 std::move(*outcome.container_key), std::move(outcome.status)};
  }
  if (outcome.connection) {
    return ulvo_state::Failed{std::move(outcome.connection), std::move(outcome.status), std::move(outcome.error)};
  }
  return ulvo_state::NotConnected{std::move(outcome.error)};
}

}  // namespace

// The first candidate that exists wins, so the one under data/ hides the other. The file check is
// passed in, which keeps this function off the file system.
std::string default_ulvo_config_path(const std::function<bool(const std::string&)>& exists) {
  for (const char* candidate : {"data/ulvo-config.toml", "ulvo-config.toml"}) {
    if (exists(candidate)) return candidate;
  }
  return {};
}

// The pointer is borrowed from the state's shared_ptr; it must not be kept beyond a change of
// state unless something else holds the connection.
ulvo::UlvoConnection* UlvoTab::held_connection() const {
  if (const auto* failed = std::get_if<ulvo_state::Failed>(&server)) return failed->connection.get();
  if (const auto* connected = std::get_if<ulvo_state::Connected>(&server)) return connected->connection.get();
  return nullptr;
}

UlvoPanel ulvo_panel(const UlvoTab& tab) {
  UlvoPanel panel;
  std::visit(
      [&](const auto& state) {
        using State = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<State, ulvo_state::NotConnected>) {
          // The prompt and an error exclude each other: once an attempt has failed, its error
          // takes the prompt's place.
          panel.prompt = !state.error;
          panel.error = state.error;
        } else if constexpr (std::is_same_v<State, ulvo_state::Connecting>) {
          panel.status = ulvo_flow::kConnectingStatus;
          panel.status_busy = true;
        } else if constexpr (std::is_same_v<State, ulvo_state::Failed>) {
          panel.error = state.error;
          panel.status = state.status;
        } else {
          panel.status = state.status;
        }
      },
      tab.server);
  return panel;
}

std::string ulvo_activity(const UlvoTab& tab, const station::NfcState& nfc) {
  if (!tab.connected() || tab.outcome || tab.failure) return {};
  // Any tracker row counts as a run in progress, so the tracker has to be cleared when the fob is
  // lifted, or the line would stay at "Provisioning..." for the next one.
  if (!tab.tracker->snapshot().empty()) return "Provisioning...";
  return reader_prompt(nfc);
}

std::vector<GridRow> ulvo_outcome_rows(const provision::ProvisionSummary& summary) {
  std::vector<GridRow> rows{{"Card UID:", summary.fob_uid, mono()}};
  if (!summary.fesn.empty()) rows.push_back({"FESN:", summary.fesn, mono()});
  if (!summary.spid.empty()) rows.push_back({"SPID:", summary.spid, mono()});
  if (summary.sleep_mode_line) rows.push_back({"Power saving:", *summary.sleep_mode_line, mono()});
  rows.push_back({"APDU exchanges:", std::to_string(summary.apdu_count), {}});
  return rows;
}

void ulvo_passphrase_edited(StationApp& app) {
  if (auto* connecting = std::get_if<ulvo_state::Connecting>(&app.ulvo.server)) {
    connecting->passphrase_edited = true;
    return;
  }
  if (connect_allowed(app.ulvo)) start_connect(app);
}

// Does nothing unless a connect step is running, so it can be called on every frame.
void take_connect_outcome(StationApp& app, RepaintSchedule& repaint) {
  UlvoTab& tab = app.ulvo;
  auto* connecting = std::get_if<ulvo_state::Connecting>(&tab.server);
  if (!connecting) return;
  auto received = connecting->outcome.try_recv();
  if (received.status == RecvStatus::Empty) {
    repaint.request_after(kSpinnerFrame);  // its outcome wakes the window
    return;
  }
  // Copied out first: assigning tab.server below destroys the Connecting state that this pointer
  // refers to.
  const bool edited = connecting->passphrase_edited;
  if (received.status == RecvStatus::Disconnected) {
    tab.server = ulvo_state::NotConnected{"connect step ended without an answer"};
  } else {
    tab.server = state_after(std::move(*received.value));
  }
  // A held connection is never replaced: the passphrase has done its work either way.
  if (!std::holds_alternative<ulvo_state::NotConnected>(tab.server)) tab.passphrase.forget();
  // Arms the slot right away, since the tab may already be the one shown and no tab change would
  // then follow to do it.
  if (tab.connected()) follow_tab_with_ulvo_slot(app);
  repaint.request_now();
  // The operator went on typing while a shorter passphrase was tried: try what stands now.
  if (edited && connect_allowed(tab)) start_connect(app);
}

// Call it after a tab change and after connecting. Leaving the tab clears only the slot; the
// connection stays in the tab's state, so coming back builds the job again without a new login.
void follow_tab_with_ulvo_slot(StationApp& app) {
  if (app.tab != Tab::ProductionUlvo) {
    app.ulvo_slot->clear();
    return;
  }
  const auto* connected = std::get_if<ulvo_state::Connected>(&app.ulvo.server);
  // Without a seed UUID no job is set, even when connected.
  if (connected && !connected->seed_uuid.empty()) {
    app.ulvo_slot->set(ulvo_flow::make_ulvo_job(*connected->connection, connected->seed_uuid, connected->values,
                                              connected->container_key, app.ulvo.tracker, app.ulvo.report_usage));
  }
}

// Exactly one of outcome and failure is set afterwards, and failure_kind means something only
// while failure is set.
void take_ulvo_result(UlvoTab& tab, station::nfc_msg::UlvoFinished finished) {
  tab.chip_uid = std::move(finished.chip_uid);
  std::string status;
  if (auto* error = std::get_if<std::string>(&finished.result)) {
    status = "ULVO Provisioning error: " + *error;
    tab.outcome.reset();
    tab.failure = *error;
    tab.failure_kind = finished.error_kind;
  } else {
    auto& summary = std::get<provision::ProvisionSummary>(finished.result);
    // The line is worked out before the summary is moved into the tab below. A run that reached a
    // summary can still have failed, and it then counts as an outcome, not as a failure.
    status = summary.success ? "ULVO Provisioning OK" : "ULVO Provisioning FAILED";
    // A good fob whose record is missing is no plain OK.
    if (summary.success && summary.record_error) {
      status = "ULVO Provisioning: " + station::record_verdict_text(*summary.record_error);
    }
    tab.outcome = std::move(summary);
    tab.failure.reset();
  }
  // Only a connected tab arms the job whose fobs end here.
  if (auto* connected = std::get_if<ulvo_state::Connected>(&tab.server)) connected->status = std::move(status);
}

// The connected state's status line is left alone, so the last fob's result can still be read
// after the fob is gone.
void ulvo_fob_lifted(UlvoTab& tab) {
  tab.outcome.reset();
  tab.failure.reset();
  tab.chip_uid = {};
  tab.tracker->clear();
}

}  // namespace vx::app
