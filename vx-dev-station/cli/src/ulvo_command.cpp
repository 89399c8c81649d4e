/*
 * Runs the ulvo command in two phases: connect_ulvo builds a session once, then run_ulvo takes one
 * fob through the shared job. The flow runs on its own thread and writes to the job's tracker,
 * while the calling thread polls that tracker and prints what has settled. Usage reports are sent
 * again after connecting and after a fob, and those results are printed without changing the fob's
 * outcome. resend_usage needs the same session but makes the resending itself the outcome.
 */
#include "ulvo_command.hpp"

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "progress_sink.hpp"
#include "vx/ulvo_flow/connect_step.hpp"
#include "vx/ulvo_flow/reader_task.hpp"
#include "vx/ulvo_flow/run_job.hpp"
#include "vx/ulvo_flow/usage_resend.hpp"

namespace vx::cli {
namespace {

constexpr std::string_view kCommand = "ulvo";
constexpr std::chrono::milliseconds kProgressPoll{50};

constexpr std::string_view kResendStep = "Resend usage";

// One line per report sent again, and one for a journal that could not list them.
void print_resends(Progress& progress, const ulvo_flow::ResendResult& result) {
  if (result.error) progress.step(kCommand, kResendStep, "failed", *result.error);
  for (const auto& report : result.reports) {
    const std::string what = fmt::format("container {} (operation {})", report.container, report.operation_id);
    if (report.error) {
      progress.step(kCommand, kResendStep, "failed", what + ": " + *report.error);
    } else if (report.record_error) {
      // The report did arrive, but the journal could not note it, so it is shown as failed
      // although reports_json gives "sent" as true.
      progress.step(kCommand, kResendStep, "failed", what + " sent, not recorded: " + *report.record_error);
    } else {
      progress.step(kCommand, kResendStep, "done", what);
    }
  }
}

nlohmann::ordered_json reports_json(const ulvo_flow::ResendResult& result) {
  auto reports = nlohmann::ordered_json::array();
  for (const auto& report : result.reports) {
    reports.push_back({{"operation_id", report.operation_id},
                       {"container", report.container},
                       {"sent", !report.error.has_value()},
                       {"error", nullable(report.error)},
                       {"record_error", nullable(report.record_error)}});
  }
  return reports;
}

}  // namespace

std::expected<UlvoSession, Outcome> connect_ulvo(const CliOptions& options, const CliEnvironment& env,
                                                 std::ostream& err) {
  const auto sink = progress_sink(options, err);
  Progress& progress = *sink;
  const RecordContext record = record_context(options);
  // The environment can supply its own source; without one, the passphrase comes from the
  // environment variable or the terminal.
  const PassphraseSource& source =
      env.passphrase ? env.passphrase : PassphraseSource(passphrase_from_environment_or_terminal);
  auto passphrase = source();
  if (!passphrase) return std::unexpected(early_failure(record, {}, {station::ErrorKind::Setup, passphrase.error()}));

  // options.config must be set by now, from the command line or by apply_station_config, as it is
  // dereferenced unchecked.
  progress.step(kCommand, "Connect", "started", *options.config);
  ulvo_flow::ConnectOutcome outcome = ulvo_flow::connect_step(*options.config, std::move(*passphrase));
  auto job = ulvo_flow::make_ulvo_job(outcome, std::make_shared<station::StepTracker>(),
                                    std::make_shared<ulvo_flow::ReportUsageFlag>(options.report_usage));
  // No job means that connecting failed. The status stands in as the message when the outcome
  // carries no error text.
  if (!job) {
    const std::string error = outcome.error.value_or(outcome.status);
    progress.step(kCommand, "Connect", "failed", error);
    return std::unexpected(early_failure(record, {}, {outcome.error_kind, error}));
  }
  progress.step(kCommand, "Connect", "done", outcome.status + " (seedUUID " + outcome.seed.seed_uuid + ")");
  // With --resend-usage this pass is left out, because resend_usage does the sending itself and
  // counts what it sent. Without a journal there is nothing to list.
  if (options.report_usage && !options.resend_usage && env.deps.journal) {
    print_resends(progress,
                  ulvo_flow::resend_usage_reports(*job->client, *env.deps.journal, {.stopping = env.deps.stopping}));
  }
  // The connection is moved out last, after the job has been made from the outcome and the seed
  // printed.
  return UlvoSession{std::move(outcome.connection), std::move(*job)};
}

// printed_ runs parallel to the tracker's rows by index. A row that has not settled is skipped and
// looked at again on the next call, so a later row can be printed before it.
void TrackerPrinter::update() {
  const auto rows = tracker_.snapshot();
  if (rows.size() < printed_.size()) printed_.clear();  // cleared for the next fob
  printed_.resize(rows.size(), false);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (printed_[i]) continue;
    const auto& row = rows[i];
    if (row.header) {
      out_.note(kCommand, row.name);
      printed_[i] = true;
    } else if (std::holds_alternative<station::tracker_status::Done>(row.status)) {
      out_.step(kCommand, row.name, "done");
      printed_[i] = true;
    } else if (const auto* failed = std::get_if<station::tracker_status::Failed>(&row.status)) {
      out_.step(kCommand, row.name, "failed", failed->detail);
      printed_[i] = true;
    }
  }
}

Outcome run_ulvo(const OperationContext& context, const RecordContext& record, const std::string& reader) {
  const ulvo_flow::UlvoJob& job = *context.ulvo;
  // The tracker is shared by the fobs of a run, so the last one's rows must go before the printer
  // first looks.
  job.tracker->clear();
  TrackerPrinter printer(context.progress, *job.tracker);
  const ulvo_flow::UlvoFlowDeps deps{context.deps, {}};
  // The task holds references to this frame. That holds on an early exit too, since the future of
  // std::async waits for its task when destroyed, and `running` is destroyed before `deps`.
  auto running = std::async(std::launch::async, [&] { return ulvo_flow::run_ulvo_job(reader, job, deps); });
  while (running.wait_for(kProgressPoll) != std::future_status::ready) printer.update();
  // Rows can settle between the last poll and the end of the task: a step done 20 ms after a 50 ms
  // poll, just before the flow returns, is printed only here.
  printer.update();

  station::nfc_msg::UlvoFinished verdict;
  try {
    // get() rethrows what the task threw. It becomes an Internal failure of this fob instead of
    // leaving run_ulvo.
    verdict = running.get();
  } catch (...) {
    return early_failure(record, {}, {station::ErrorKind::Internal, std::string(ulvo_flow::kProvisionThreadPanicked)});
  }
  // The UID is known only from the verdict, and is empty if the flow ended before reading one.
  if (!verdict.chip_uid.empty()) context.progress.fob(verdict.chip_uid.hex());
  print_resends(context.progress, ulvo_flow::resend_after_fob(job, context.deps, ulvo_flow::verdict_row(verdict.result)));
  RecordContext named = record;  // the flow's connection read the chip UID
  named.chip_uid = verdict.chip_uid.hex();
  if (const auto* summary = std::get_if<provision::ProvisionSummary>(&verdict.result)) {
    return summary_outcome(named, *summary);
  }
  return early_failure(named, {}, {verdict.error_kind, std::get<std::string>(verdict.result)});
}

Outcome resend_usage(const UlvoSession& session, const station::FlowDeps& deps, Progress& progress) {
  const auto failed = [](std::string error) {
    return std::move(start_record(kCommand, false).text("error", "error", std::move(error))).build();
  };
  // The reason for an unavailable journal is checked first, as it says more than the plain message
  // for having none.
  if (!deps.journal_unavailable.empty()) return failed(deps.journal_unavailable);
  if (!deps.journal) return failed("no production journal to resend usage reports from");
  const ulvo_flow::ResendResult result = ulvo_flow::resend_usage_reports(*session.job.client, *deps.journal);
  print_resends(progress, result);
  if (result.error) return failed(*result.error);
  // The journal is asked again after the sending, because its answer decides success, not the
  // count of reports sent.
  const auto left = deps.journal->pending_usage_reports();
  if (!left) return failed(left.error());
  std::size_t sent = 0;
  // Counts only reports both sent and recorded. Of three, with one send failing and one not
  // recorded, sent is 1; if the journal still lists the other two, pending is 2 and the outcome a
  // failure.
  for (const auto& report : result.reports) sent += !report.error && !report.record_error ? 1 : 0;
  OutcomeBuilder builder = start_record(kCommand, left->empty());
  builder.number("sent", "reports sent", sent)
      .number("pending", "still pending", left->size())
      .text("error", "error", left->empty() ? std::nullopt : std::optional<std::string>("usage reports left pending"))
      .json("reports", reports_json(result));
  return std::move(builder).build();
}

}  // namespace vx::cli
