/*
 * Runs one provisioning job on a reader, from the first connection to the verdict for the window.
 * The first attempt's result goes to next_step, whose answer leads to the verdict at once, to a
 * second attempt, or to a re-install and then a second attempt; the second result is final, so a
 * job makes at most two. One ExpectedFob is passed by reference through the attempts and the
 * re-install, which ties them to the same fob. The tracker rows are written along the way, and
 * finish adds the closing ones.
 */
#include "vx/ulvo_flow/run_job.hpp"

#include "log_target.hpp"
#include "vx/base/log.hpp"
#include "vx/station/applet_reset.hpp"
#include "vx/station/journal_entry.hpp"
#include "vx/ulvo_flow/retry_policy.hpp"

namespace vx::ulvo_flow {
namespace {

using detail::kLog;

constexpr int kReinstallConnectAttempts = 3;

// The rows that end the tracker and the verdict the window gets.
station::nfc_msg::UlvoFinished finish(station::StepTracker& tracker, AttemptResult result) {
  // Read before the branches below move the text or the summary out of the result.
  const provision::ErrorKind kind = error_kind_of(result);
  if (auto* error = std::get_if<AttemptError>(&result)) {
    tracker.failure_header(error->text);
    return {std::move(error->text), kind, {}};
  }
  auto& summary = std::get<provision::ProvisionSummary>(result);
  if (summary.success) {
    tracker.header(std::string(rows::kSuccess));
    tracker.set(std::string(rows::kSuccess), station::tracker_status::Done{});
  } else {
    tracker.failure_header(summary.error.value_or("?"));
  }
  // The kind is stored in the summary as well as in the verdict, so both agree for whoever reads
  // just one of them.
  summary.error_kind = kind;
  return {std::move(summary), kind, {}};
}

// The re-install of the applet, then the second attempt. When the re-install fails, the
// first attempt's result is the verdict.
station::nfc_msg::UlvoFinished reinstall_and_retry(const std::string& reader, const UlvoJob& job, const UlvoFlowDeps& deps,
                                          station::ExpectedFob& fob, AttemptResult first) {
  station::StepTracker& tracker = *job.tracker;
  tracker.header(std::string(rows::kReinstallHeader));
  const std::string reinstall_row(rows::kReinstall);
  tracker.begin(reinstall_row);
  // The job's own fob is passed in, so the connection for the re-install is held to the fob of the
  // first attempt.
  if (auto reinstalled = reinstall_before_retry(reader, deps.card, fob); !reinstalled) {
    log::error(kLog, "Re-install failed: {}", reinstalled.error().text);
    tracker.fail(reinstall_row, reinstalled.error().text);
    // Another fob in this one's place: that, not the first attempt's error, is the verdict.
    if (fob.found_uid()) {
      return finish(tracker, AttemptError::card(reinstalled.error().text, reinstalled.error().kind));
    }
    return finish(tracker, std::move(first));
  }
  log::info(kLog, "Re-install succeeded, retrying provisioning");
  tracker.set(reinstall_row, station::tracker_status::Done{});
  tracker.header(std::string(rows::kRetry));
  return finish(tracker, ulvo_attempt(reader, job, deps, fob));
}

// The first attempt, and the retry the policy asks for.
station::nfc_msg::UlvoFinished run_attempts(const std::string& reader, const UlvoJob& job, const UlvoFlowDeps& deps,
                                   station::ExpectedFob& fob) {
  station::StepTracker& tracker = *job.tracker;
  tracker.clear();
  tracker.header(std::string(rows::kReadKeyFobId));
  AttemptResult first = ulvo_attempt(reader, job, deps, fob);
  // The facts are taken after the attempt has ended: the fob may have been exchanged, or the
  // station told to stop, while it ran. next_step reads the result by reference, so it can still
  // be moved into the verdict below.
  const RetryDecision decision = next_step(
      first, RetryFacts{.other_fob_found = fob.found_uid().has_value(), .station_closing = deps.card.stopping()});
  for (const RetryLogLine& line : decision.log) log::log(line.level, kLog, "{}", line.text);
  switch (decision.step) {
    case NextStep::Finish:
      return finish(tracker, std::move(first));
    case NextStep::RetryServer:
      tracker.header(std::string(rows::kRetryServer));
      return finish(tracker, ulvo_attempt(reader, job, deps, fob));
    case NextStep::ReinstallAndRetry:
      break;
  }
  return reinstall_and_retry(reader, job, deps, fob, std::move(first));
}

}  // namespace

std::expected<void, station::ClassifiedError> reinstall_before_retry(const std::string& reader, const station::FlowDeps& deps) {
  // A fresh ExpectedFob knows no earlier connection, so this overload has no previous fob to
  // compare with.
  station::ExpectedFob fob;
  return reinstall_before_retry(reader, deps, fob);
}

std::expected<void, station::ClassifiedError> reinstall_before_retry(const std::string& reader, const station::FlowDeps& deps,
                                                            station::ExpectedFob& fob) {
  // The keys are opened before the connection, so a station without usable keys fails with Setup
  // and the fob is left alone.
  const auto keys = station::a73c_keys(deps);  // a key set of this thread's, closed on every way out
  if (!keys) return std::unexpected(station::ClassifiedError{provision::ErrorKind::Setup, keys.error()});
  auto session = fob.connect(deps, reader, kReinstallConnectAttempts);
  if (!session) {
    return std::unexpected(station::ClassifiedError{session.error().error_kind(), session.error().described("connect: ")});
  }
  // The journal entry must exist before the applet is touched: if it cannot be begun, the
  // re-install is not started.
  auto entry = station::JournalEntry::begin(deps, journal::Flow::Reinstall, reader, fob.chip_uid());
  if (!entry) return std::unexpected(station::ClassifiedError{provision::ErrorKind::JournalUnavailable, entry.error()});
  // The outcome is held rather than returned at once, so the entry is finished with success or
  // with the error text before either return.
  const auto outcome = reinstall_applet(*session, **keys, deps);
  (void)entry->finish(outcome.has_value(), outcome ? std::string() : outcome.error().text);
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

station::nfc_msg::UlvoFinished run_ulvo_job(const std::string& reader, const UlvoJob& job, const UlvoFlowDeps& deps) {
  station::ExpectedFob fob;  // the fob of the first connection; no retry touches another
  station::nfc_msg::UlvoFinished finished = run_attempts(reader, job, deps, fob);
  // finish leaves the chip UID empty; it is filled in here, once for whichever path produced the
  // verdict.
  finished.chip_uid = fob.chip_uid();
  return finished;
}

}  // namespace vx::ulvo_flow
