#include "vx/station/ulvo_flow/run_job.hpp"

#include "log_target.hpp"
#include "vx/base/log.hpp"
#include "vx/station/applet_reset.hpp"
#include "vx/station/journal_entry.hpp"

namespace vx::station {
namespace {

using ulvo_flow_detail::kLog;
namespace rows = ulvo_rows;

constexpr int kReinstallConnectAttempts = 3;

const AttemptError* server_failure(const AttemptResult& result) {
  const auto* error = std::get_if<AttemptError>(&result);
  return error != nullptr && error->server_stage ? error : nullptr;
}

bool succeeded(const AttemptResult& result) {
  const auto* summary = std::get_if<provision::ProvisionSummary>(&result);
  return summary != nullptr && summary->success;
}

// The rows that end the tracker and the result the window gets.
UlvoJobResult finish(StepTracker& tracker, AttemptResult result) {
  if (auto* error = std::get_if<AttemptError>(&result)) {
    tracker.failure_header(error->text);
    return std::move(error->text);
  }
  auto& summary = std::get<provision::ProvisionSummary>(result);
  if (summary.success) {
    tracker.header(std::string(rows::kSuccess));
    tracker.set(std::string(rows::kSuccess), tracker_status::Done{});
  } else {
    tracker.failure_header(summary.error.value_or("?"));
  }
  return std::move(summary);
}

}  // namespace

std::expected<void, std::string> reinstall_before_retry(const std::string& reader, const FlowDeps& deps) {
  ExpectedFob fob;
  return reinstall_before_retry(reader, deps, fob);
}

std::expected<void, std::string> reinstall_before_retry(const std::string& reader, const FlowDeps& deps,
                                                        ExpectedFob& fob) {
  const auto profile = deps.a73c_profile();  // wipes its keys on every way out
  if (!profile) return std::unexpected(profile.error());
  auto session = fob.connect(deps, reader, kReinstallConnectAttempts);
  if (!session) return std::unexpected(session.error().described("connect: "));
  auto entry = JournalEntry::begin(deps, journal::Flow::Reinstall, reader, fob.uid_hex());
  if (!entry) return std::unexpected(entry.error());
  const auto outcome = reinstall_applet(*session, profile->s_enc.view(), profile->s_mac.view(), deps);
  (void)entry->finish(outcome.has_value(), outcome ? std::string() : outcome.error());
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

UlvoJobResult run_ulvo_job(const std::string& reader, const UlvoJob& job, const UlvoFlowDeps& deps) {
  StepTracker& tracker = *job.tracker;
  tracker.clear();
  tracker.header(std::string(rows::kReadKeyFobId));
  ExpectedFob fob;  // the fob of the first connection; no retry touches another
  AttemptResult first = ulvo_attempt(reader, job, deps, fob);
  if (succeeded(first)) return finish(tracker, std::move(first));
  if (fob.found_uid()) {
    log::error(kLog, "Attempt failed: another fob took this one's place; no retry");
    return finish(tracker, std::move(first));
  }
  if (deps.card.stopping()) {
    log::warn(kLog, "Attempt failed; {}", kStationClosing);
    return finish(tracker, std::move(first));
  }

  if (const AttemptError* error = server_failure(first)) {
    log::warn(kLog, "Attempt failed: {} \u2014 ULVO/server stage", error->text);
    log::warn(kLog, "Provisioning failed at ULVO/server stage, retrying once");
    tracker.header(std::string(rows::kRetryServer));
    return finish(tracker, ulvo_attempt(reader, job, deps, fob));
  }

  if (const auto* error = std::get_if<AttemptError>(&first)) {
    log::warn(kLog, "Attempt failed: {} \u2014 qualifies for re-install retry", error->text);
  } else {
    const auto& summary = std::get<provision::ProvisionSummary>(first);
    log::warn(kLog, "Attempt failed at {}: {} \u2014 qualifies for re-install retry", summary.stage_name,
              summary.error.value_or("?"));
  }
  log::warn(kLog, "Provisioning failed at card stage, will re-install and retry");
  tracker.header(std::string(rows::kReinstallHeader));
  const std::string reinstall_row(rows::kReinstall);
  tracker.begin(reinstall_row);
  if (auto reinstalled = reinstall_before_retry(reader, deps.card, fob); !reinstalled) {
    log::error(kLog, "Re-install failed: {}", reinstalled.error());
    tracker.fail(reinstall_row, reinstalled.error());
    // Another fob in this one's place: that, not the first attempt's error, is the verdict.
    if (fob.found_uid()) return finish(tracker, AttemptError{reinstalled.error(), false});
    return finish(tracker, std::move(first));
  }
  log::info(kLog, "Re-install succeeded, retrying provisioning");
  tracker.set(reinstall_row, tracker_status::Done{});
  tracker.header(std::string(rows::kRetry));
  return finish(tracker, ulvo_attempt(reader, job, deps, fob));
}

}  // namespace vx::station
