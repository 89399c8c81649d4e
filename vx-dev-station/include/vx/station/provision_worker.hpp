// The Provision tab's worker: provisions the fob on the reader from its container folder,
// checks the result with a GA signature check, and reports one summary. Also the session
// preparation the production loop shares.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "vx/base/channel.hpp"
#include "vx/base/uid.hpp"
#include "vx/provision/audit.hpp"
#include "vx/scp03/channel.hpp"
#include "vx/source/provisioning_input.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/station/operator_action.hpp"
#include "vx/station/validation.hpp"
#include "vx/transport/card_session.hpp"

namespace vx::station {

namespace run_msg {
struct Progress {
  std::string stage;
  StageStatus status = StageStatus::InProgress;
  std::string detail;
  bool operator==(const Progress&) const = default;
};
struct Failed {
  std::string text;
  ErrorKind error_kind = ErrorKind::Internal;  // what the operator acts on (operator_action.hpp)
  bool operator==(const Failed&) const = default;
};
struct Finished {
  provision::ProvisionSummary summary;
};
}  // namespace run_msg
using RunMessage = std::variant<run_msg::Progress, run_msg::Failed, run_msg::Finished>;

struct PreparedSession {
  scp03::SecureChannel channel;
  source::ChannelKeys session_keys;  // S-ENC, S-MAC, S-RMAC of the channel
};

// Whether the fob applet is selected already over the session (its SELECT was answered and
// nothing was selected since), so that the channel can open on it as it is.
enum class AppletSelection { Select, Selected };

// SELECT (default), SELECT of the fob applet (unless already selected), then INITIALIZE
// UPDATE (key version 00) and EXTERNAL AUTHENTICATE at C-MAC level; none of it traced. The
// error's kind says whether the fob's keys differ from these.
[[nodiscard]] std::expected<PreparedSession, ClassifiedError> prepare_session(
    transport::CardSession& session, const scp03::StaticKeySet& keys, const FlowDeps& deps = {},
    AppletSelection selection = AppletSelection::Select);

struct ProvisionRequest {
  std::string container_folder;  // trimmed
  std::string certs_folder;      // trimmed
  std::string reader;
  ChipUid chip_uid;  // the fob the worker is for; empty: the fob first connected to
};

// Sends exactly one message: Failed(text, kind) or Finished(summary).
void run_provision_worker(const ProvisionRequest& request, const Sender<RunMessage>& messages,
                          const FlowDeps& deps = {});

}  // namespace vx::station
