// The Production (ULVO) tab's rules: when the connect step runs, what its outcome leaves in
// the tab, and arming the reader threads' job only while the tab is shown.
#include <filesystem>

#include "core/log_targets.hpp"
#include "core/station_app.hpp"
#include "vx/base/log.hpp"
#include "vx/base/text.hpp"

namespace vx::app {
namespace {

inline constexpr RepaintSchedule::Delay kConnectingRepaint{50};

bool connect_allowed(const StationApp& app) {
  const UlvoTab& tab = app.ulvo;
  return !tab.passphrase.empty() && !vx::trim_white_space(tab.config_path).empty() && !tab.connection &&
         !tab.connecting;
}

void start_connect(StationApp& app) {
  UlvoTab& tab = app.ulvo;
  auto [sender, receiver] = make_channel<station::ConnectOutcome>();
  tab.connecting = std::move(receiver);
  tab.edited_while_connecting = false;
  tab.status = std::string(station::kConnectingStatus);
  tab.error.reset();
  const auto* typed = reinterpret_cast<const std::uint8_t*>(tab.passphrase.data());
  SecretBytes passphrase(ByteView(typed, tab.passphrase.size()));
  const WorkerStart started = app.workers.connect(std::string(vx::trim_white_space(tab.config_path)),
                                                 std::move(passphrase), std::move(sender));
  if (!started) {
    tab.connecting.reset();
    tab.status.clear();
    tab.error = "cannot start the connect step: " + started.error();
    log::error(kAppLog, "{}", *tab.error);
  }
}

void apply(StationApp& app, station::ConnectOutcome outcome) {
  UlvoTab& tab = app.ulvo;
  tab.status = std::move(outcome.status);
  tab.error = std::move(outcome.error);
  if (outcome.connection) tab.connection = std::move(outcome.connection);
  if (outcome.values) tab.values = std::move(*outcome.values);
  tab.seed_uuid = outcome.seed.seed_uuid;
  tab.connected = outcome.connected;
  if (outcome.container_key) tab.container_key = std::move(outcome.container_key);
  if (tab.connection) {
    // A held connection is never replaced: the passphrase has done its work either way.
    tab.forget_passphrase();
    tab.passphrase_editor_stale = true;
  }
  if (tab.connected) follow_tab_with_ulvo_slot(app);
}

}  // namespace

void ulvo_passphrase_edited(StationApp& app) {
  if (app.ulvo.connecting) {
    app.ulvo.edited_while_connecting = true;  // tried once the running step has answered
    return;
  }
  if (connect_allowed(app)) start_connect(app);
}

void take_connect_outcome(StationApp& app, RepaintSchedule& repaint) {
  UlvoTab& tab = app.ulvo;
  if (!tab.connecting) return;
  auto received = tab.connecting->try_recv();
  if (received.status == RecvStatus::Empty) {
    repaint.request_after(kConnectingRepaint);
    return;
  }
  const bool edited = tab.edited_while_connecting;
  tab.connecting.reset();
  if (received.status == RecvStatus::Disconnected) {
    tab.status.clear();
    tab.error = "connect step ended without an answer";
  } else {
    apply(app, std::move(*received.value));
  }
  repaint.request_now();
  // The operator went on typing while a shorter passphrase was tried: try what stands now.
  if (edited && connect_allowed(app)) start_connect(app);
}

void follow_tab_with_ulvo_slot(StationApp& app) {
  const UlvoTab& tab = app.ulvo;
  if (app.tab != Tab::ProductionUlvo) {
    app.ulvo_slot->clear();
    return;
  }
  if (tab.connection && tab.connected && !tab.seed_uuid.empty() && tab.container_key) {
    app.ulvo_slot->set(station::make_ulvo_job(*tab.connection, tab.seed_uuid, tab.values, *tab.container_key,
                                              tab.tracker, tab.report_usage_flag));
  }
}

}  // namespace vx::app
