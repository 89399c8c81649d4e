// The Production (ULVO) tab's state: the connection to the key server (made by the connect
// step, off the window thread), the Report Usage switch the flow reads, the flow's tracker and
// the outcome of the last server-driven provisioning.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/repaint.hpp"
#include "vx/base/channel.hpp"
#include "vx/provision/audit.hpp"
#include "vx/station/step_tracker.hpp"
#include "vx/station/ulvo_flow/connect_step.hpp"
#include "vx/station/ulvo_flow/job.hpp"

namespace vx::app {

// The configuration path the tab starts with: "data/ulvo-config.toml" when that file exists,
// else "ulvo-config.toml" when that exists, else empty.
[[nodiscard]] std::string default_ulvo_config_path(const std::function<bool(const std::string&)>& exists);

struct UlvoTab {
  UlvoTab();
  ~UlvoTab();
  UlvoTab(const UlvoTab&) = delete;
  UlvoTab& operator=(const UlvoTab&) = delete;

  std::string config_path;
  // The field's text: never shown, logged or saved; wiped once a connection is held. Its
  // buffer is reserved up front so that typing does not leave copies in freed memory.
  std::string passphrase;
  std::string status;
  std::optional<std::string> error;

  std::shared_ptr<station::ulvo::UlvoConnection> connection;  // held until the program ends
  std::string seed_uuid;
  station::ServerValues values;
  bool connected = false;
  std::optional<station::ulvo::ContainerKey> container_key;

  bool report_usage = false;
  std::shared_ptr<station::ReportUsageFlag> report_usage_flag = std::make_shared<station::ReportUsageFlag>(false);
  std::shared_ptr<station::StepTracker> tracker = std::make_shared<station::StepTracker>();
  std::optional<provision::ProvisionSummary> outcome;

  // A connect step running on its own thread, and whether the passphrase changed meanwhile.
  std::optional<Receiver<station::ConnectOutcome>> connecting;
  bool edited_while_connecting = false;
  // The passphrase was wiped while its field may still be the one being edited.
  bool passphrase_editor_stale = false;

  // Wipes the passphrase field, its whole buffer (characters erased while typing included).
  void forget_passphrase();

  static constexpr std::size_t kPassphraseBuffer = 256;
};

}  // namespace vx::app
