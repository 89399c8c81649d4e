// The ulvo command: the connect step once (configuration, key passphrase, login, seed), then
// each fob provisioned with a crypto container from the key server, with the flow's retry
// policy. The flow's rows are printed as progress lines as they settle. With --report-usage
// the usage reports the journal holds pending are sent again after the connect step and
// after each fob; --resend-usage does only that, without a fob.
#pragma once

#include <expected>
#include <memory>
#include <ostream>
#include <string>

#include "vx/cli/cli.hpp"
#include "vx/cli/cli_options.hpp"
#include "operations.hpp"
#include "vx/cli/progress.hpp"
#include "vx/cli/outcome.hpp"
#include "vx/cli/result_records.hpp"
#include "vx/station/step_tracker.hpp"
#include "vx/ulvo_flow/job.hpp"

namespace vx::cli {

// The held connection and the job every fob of the run gets.
struct UlvoSession {
  std::shared_ptr<ulvo::UlvoConnection> connection;
  ulvo_flow::UlvoJob job;
};

// Reads the passphrase and runs the connect step, then (with --report-usage) sends the
// pending usage reports again. The error is the outcome to write (the run then ends with
// exit status 1).
[[nodiscard]] std::expected<UlvoSession, Outcome> connect_ulvo(const CliOptions& options, const CliEnvironment& env,
                                                               std::ostream& err);

// Prints the rows of a tracker that have settled since the last call: headers when they
// appear, steps once done or failed.
class TrackerPrinter {
 public:
  TrackerPrinter(Progress& out, const station::StepTracker& tracker) : out_(out), tracker_(tracker) {}
  void update();

 private:
  Progress& out_;
  const station::StepTracker& tracker_;
  std::vector<bool> printed_;
};

// The fob on `reader`, with the job of `context.ulvo`.
[[nodiscard]] Outcome run_ulvo(const OperationContext& context, const RecordContext& record, const std::string& reader);

// --resend-usage: every pending usage report of the journal sent again, each one's outcome a
// progress line. A success once none is left pending; "sent" and "pending" count them.
[[nodiscard]] Outcome resend_usage(const UlvoSession& session, const station::FlowDeps& deps, Progress& progress);

}  // namespace vx::cli
