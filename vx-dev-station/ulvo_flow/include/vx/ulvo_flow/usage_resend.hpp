// The usage reports the key server did not take, sent again from the journal until it does:
// after each fob's verdict, after the connect step, and on the command line's request. Each
// sending updates the report's row (its state, its attempts, the last error).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vx/station/flow_deps.hpp"
#include "vx/journal/journal.hpp"
#include "vx/ulvo/client.hpp"
#include "vx/ulvo_flow/job.hpp"
#include "vx/ulvo_flow/run_job.hpp"

namespace vx::ulvo_flow {

// One pending report sent again.
struct ResentReport {
  std::int64_t operation_id = 0;
  std::string container;
  std::optional<std::string> error;         // why the server did not take it; nothing: it did
  std::optional<std::string> record_error;  // the journal could not record the outcome
  bool operator==(const ResentReport&) const = default;
};

struct ResendResult {
  std::vector<ResentReport> reports;  // oldest first
  std::optional<std::string> error;   // the journal could not list the pending reports
};

struct ResendOptions {
  std::optional<std::int64_t> skip_operation{};  // this operation's report is left as it is
  std::function<bool()> stopping{};              // checked before each report; unset: never
};

// Every pending report of the journal, one after the other (logged: INFO "Report Usage resent
// for container {uuid} (operation {id})", WARN "Report Usage resend failed for container
// {uuid}: {error}"). A conflict (HTTP 409) says the server already recorded the container's
// usage, from a sending whose answer was lost or was an error: the report counts as sent and
// its row keeps the server's text as the last error.
[[nodiscard]] ResendResult resend_usage_reports(ulvo::UlvoClient& client, journal::Journal& journal,
                                                const ResendOptions& options = {});

// After a fob's verdict, when the job's Report Usage switch is on and there is a journal:
// the reports earlier fobs left pending. The report of the verdict's own row (`verdict_row`),
// sent a moment ago, waits for the next fob. Nothing once the station is closing.
[[nodiscard]] ResendResult resend_after_fob(const UlvoJob& job, const station::FlowDeps& deps,
                                            std::optional<std::int64_t> verdict_row);

// The journal row of a verdict: a summary's, nothing for an early error.
[[nodiscard]] std::optional<std::int64_t> verdict_row(const UlvoJobResult& verdict);

}  // namespace vx::ulvo_flow
