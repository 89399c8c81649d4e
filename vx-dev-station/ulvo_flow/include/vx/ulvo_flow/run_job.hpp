// The server-driven provisioning of one fob with its retry policy: a server-side failure is
// retried once with a new container; a card-side failure (or a run or validation that did
// not succeed) re-installs the applet and is retried once. Never more than two attempts.
// The decision itself is next_step() in retry_policy.hpp.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "vx/provision/audit.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/station/nfc_message.hpp"
#include "vx/station/operator_action.hpp"
#include "vx/ulvo_flow/attempt.hpp"
#include "vx/ulvo_flow/job.hpp"

namespace vx::ulvo_flow {

// The final summary, or the text of an attempt that ended without one.
using UlvoJobResult = decltype(station::nfc_msg::UlvoFinished::result);

// Clears the job's tracker and fills it with this fob's rows, ending with "SUCCESS" or a
// failure header. The verdict is what the reader thread sends to the window: the result
// with the kind the operator acts on.
[[nodiscard]] station::nfc_msg::UlvoFinished run_ulvo_job(const std::string& reader, const UlvoJob& job,
                                                 const UlvoFlowDeps& deps = {});

// The re-install before a retry, without progress messages: A73C static keys, connect with
// three attempts, warm reset, then the re-install steps in their order. The error is the
// failing step's text ("connect: {error}" when no connection came) with its kind.
[[nodiscard]] std::expected<void, station::ClassifiedError> reinstall_before_retry(const std::string& reader,
                                                                          const station::FlowDeps& deps = {});
// The same on the fob `fob` stands for only.
[[nodiscard]] std::expected<void, station::ClassifiedError> reinstall_before_retry(const std::string& reader,
                                                                          const station::FlowDeps& deps, station::ExpectedFob& fob);

}  // namespace vx::ulvo_flow
