/*
 * Connects to the key server once, then runs one provisioning job per fob over that connection.
 * connect_ulvo() turns the passphrase and configuration into a session holding the connection and
 * a job; run_ulvo() runs that job on a second thread while the calling thread prints its progress.
 * The two threads meet in the job's step tracker, which the job carries from fob to fob. Progress
 * lines go to their own stream, and the result is returned as an Outcome.
 */
#include "ulvo_command.hpp"

#include <chrono>
#include <future>

#include "progress_line.hpp"
#include "vx/station/ulvo_flow/connect_step.hpp"
#include "vx/station/ulvo_flow/reader_task.hpp"
#include "vx/station/ulvo_flow/run_job.hpp"

namespace vx::cli {
namespace {

constexpr std::string_view kCommand = "ulvo";
// The longest pause between two looks at the tracker. The job's end is noticed sooner, since
// wait_for returns as soon as the result is ready.
constexpr std::chrono::milliseconds kProgressPoll{50};

void print(std::ostream& progress, const std::string& line) { progress << line << '\n' << std::flush; }

}  // namespace

std::expected<UlvoSession, Outcome> connect_ulvo(const CliOptions& options, const CliEnvironment& env,
                                                 std::ostream& progress) {
  RecordContext record{Command::Ulvo, options.reader.value_or(""), std::nullopt, 0, options.report_usage};
  // Choosing between the member and a new object yields a temporary, which this reference keeps
  // alive until the function returns.
  const PassphraseSource& source =
      env.passphrase ? env.passphrase : PassphraseSource(passphrase_from_environment_or_terminal);
  auto passphrase = source();
  if (!passphrase) return std::unexpected(early_failure(record, {}, passphrase.error()));

  // options.config must be set by now; it is dereferenced here without a test.
  print(progress, progress_line(kCommand, "Connect", "started", *options.config));
  station::ConnectOutcome outcome = station::connect_step(*options.config, std::move(*passphrase));
  auto job = station::make_ulvo_job(outcome, std::make_shared<station::StepTracker>(),
                                    std::make_shared<station::ReportUsageFlag>(options.report_usage));
  if (!job) {
    const std::string error = outcome.error.value_or(outcome.status);
    print(progress, progress_line(kCommand, "Connect", "failed", error));
    return std::unexpected(early_failure(record, {}, error));
  }
  print(progress,
        progress_line(kCommand, "Connect", "done", outcome.status + " (seedUUID " + outcome.seed.seed_uuid + ")"));
  // The connection is moved out last, after the job and the "done" line have read the outcome.
  return UlvoSession{std::move(outcome.connection), std::move(*job)};
}

void TrackerPrinter::update() {
  const auto rows = tracker_.snapshot();
  // Fewer rows than marks means a new list: with 5 marks and 2 rows, the marks are dropped and
  // both rows count as unprinted.
  if (rows.size() < printed_.size()) printed_.clear();  // cleared for the next fob
  printed_.resize(rows.size(), false);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each row is printed once. One that is neither a header, done nor failed stays unmarked and
    // is looked at again on the next update.
    if (printed_[i]) continue;
    const auto& row = rows[i];
    if (row.header) {
      print(out_, "[" + std::string(kCommand) + "] " + row.name);
      printed_[i] = true;
    } else if (std::holds_alternative<station::tracker_status::Done>(row.status)) {
      print(out_, progress_line(kCommand, row.name, "done"));
      printed_[i] = true;
    } else if (const auto* failed = std::get_if<station::tracker_status::Failed>(&row.status)) {
      print(out_, progress_line(kCommand, row.name, "failed", failed->detail));
      printed_[i] = true;
    }
  }
}

Outcome run_ulvo(const OperationContext& context, const RecordContext& record, const std::string& reader) {
  const station::UlvoJob& job = *context.ulvo;
  // Must come before the printer starts, or the previous fob's finished rows would be printed
  // again.
  job.tracker->clear();
  TrackerPrinter printer(context.progress, *job.tracker);
  const station::UlvoFlowDeps deps{context.deps, {}};
  // The lambda borrows reader, job and deps. They outlive it because a future from std::async
  // waits for its thread when destroyed, even on an early exit.
  auto running = std::async(std::launch::async, [&] { return station::run_ulvo_job(reader, job, deps); });
  while (running.wait_for(kProgressPoll) != std::future_status::ready) printer.update();
  // Prints the rows that finished between the last poll and the job's end.
  printer.update();

  station::UlvoJobResult result;
  try {
    // get() rethrows whatever the job threw; the catch turns it into a failed outcome for this
    // fob.
    result = running.get();
  } catch (...) {
    return early_failure(record, {}, std::string(station::kProvisionThreadPanicked));
  }
  if (const auto* summary = std::get_if<provision::ProvisionSummary>(&result)) return summary_outcome(record, *summary);
  return early_failure(record, {}, std::get<std::string>(result));
}

}  // namespace vx::cli
