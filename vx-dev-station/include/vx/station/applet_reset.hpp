// Applet re-install: delete the fob applet instance and install a fresh, default-selected
// one from the package on the chip, in a plain SCP03 session with the static keys.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "vx/base/bytes.hpp"
#include "vx/base/channel.hpp"
#include "vx/base/uid.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/station/provision_worker.hpp"
#include "vx/transport/card_session.hpp"

namespace vx::station {

enum class ResetStep : std::uint8_t { SelectIsd, Authenticate, CheckPackage, CheckInstance, Delete, Install };

// "Select ISD", "SCP03 authenticate", "Check package loaded", "Check applet instance",
// "Delete applet instance", "Install applet instance"
[[nodiscard]] std::string_view reset_step_name(ResetStep step);

struct ResetOutcome {
  bool existed = false;
  bool deleted = false;
  bool installed = false;
  bool operator==(const ResetOutcome&) const = default;
};

// True when a GET STATUS answer lists the applet package (tag 82, length 0F) in its 70 template.
[[nodiscard]] bool package_listed(ByteView get_status_data);

using ResetProgress = std::function<void(ResetStep, StageStatus, const std::string& detail)>;

// The steps in their order (select ISD, check package, check instance, authenticate, delete
// an existing instance, install). The error is the failing step's text, with its kind (keys
// that differ fail the authentication).
[[nodiscard]] std::expected<ResetOutcome, ClassifiedError> reinstall_applet(transport::CardSession& session,
                                                                            const scp03::StaticKeySet& keys,
                                                                            const FlowDeps& deps,
                                                                            const ResetProgress& progress = {});

// The Re-install tab's worker body: Progress per step, then Failed(text, kind) or Finished(summary).
// `chip_uid`: the fob the worker is for (empty: the fob first connected to).
void reset_applet(const std::string& reader, const Sender<RunMessage>& messages, const FlowDeps& deps = {},
                  const ChipUid& chip_uid = {});

}  // namespace vx::station
