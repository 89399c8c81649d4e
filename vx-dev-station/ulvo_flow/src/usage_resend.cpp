/*
 * Sends pending usage reports from the journal to the key server again and writes each outcome
 * back to its row. A report that fails stays pending and does not stop those after it; a stop
 * request ends the loop between two reports. resend_after_fob is the entry after a job: it checks
 * the switch and the journal, then passes on the row to skip, which verdict_row takes from the
 * job's result.
 */
#include "vx/ulvo_flow/usage_resend.hpp"

#include "log_target.hpp"
#include "vx/base/log.hpp"
#include "vx/ulvo/api.hpp"
#include "vx/ulvo_flow/usage_body.hpp"

namespace vx::ulvo_flow {
namespace {

using detail::kLog;

// A conflict answers a report the server already holds: the first sending reached it and
// only its answer was lost (or was an error).
constexpr std::string_view kAlreadyReported = "HTTP 409: ";

std::expected<void, std::string> send_again(ulvo::UlvoClient& client, const journal::UsageReport& report) {
  // A stored body that cannot be read becomes an ordinary error: no request is made and the row
  // stays pending.
  auto body = parse_usage_body(report.report_json);
  if (!body) return std::unexpected(body.error());
  return ulvo::report_usage(client, report.container, body->product_serial);
}

}  // namespace

ResendResult resend_usage_reports(ulvo::UlvoClient& client, journal::Journal& journal, const ResendOptions& options) {
  ResendResult result;
  auto pending = journal.pending_usage_reports();
  if (!pending) {
    log::error(kLog, "pending usage reports could not be read: {}", pending.error());
    result.error = pending.error();
    return result;
  }
  for (const journal::UsageReport& report : *pending) {
    // An empty skip_operation equals no id, so then nothing is skipped.
    if (report.operation_id == options.skip_operation) continue;
    // Rows not yet reached are left as they are in the journal, and the results so far are
    // returned.
    if (options.stopping && options.stopping()) break;
    ResentReport resent{report.operation_id, report.container, std::nullopt, std::nullopt};
    const auto sent = send_again(client, report);
    std::string note;  // what the row keeps as its last error
    if (sent) {
      log::info(kLog, "Report Usage resent for container {} (operation {})", report.container, report.operation_id);
    } else if (sent.error().starts_with(kAlreadyReported)) {
      log::info(kLog, "Report Usage for container {} (operation {}) was already recorded by the key server: {}",
                report.container, report.operation_id, sent.error());
      note = sent.error();
    } else {
      log::warn(kLog, "Report Usage resend failed for container {}: {}", report.container, sent.error());
      resent.error = sent.error();
      note = sent.error();
    }
    // Derived from resent.error and not from sent: "HTTP 409: ..." leaves resent.error empty and
    // ends as Sent with the text as its note, while "HTTP 503: ..." ends as Pending.
    const auto state = resent.error ? journal::UsageState::Pending : journal::UsageState::Sent;
    // A failed update is kept apart in record_error, since the server may have accepted the report
    // although the row does not show it.
    if (auto updated = journal.update_usage_report(report.operation_id, state, note); !updated) {
      log::error(kLog, "usage report of operation {} could not be updated: {}", report.operation_id, updated.error());
      resent.record_error = updated.error();
    }
    result.reports.push_back(std::move(resent));
  }
  return result;
}

ResendResult resend_after_fob(const UlvoJob& job, const station::FlowDeps& deps, std::optional<std::int64_t> verdict_row) {
  if (!job.report_usage || !job.report_usage->load() || !deps.journal || !job.client) return {};
  if (deps.stopping && deps.stopping()) return {};
  return resend_usage_reports(*job.client, *deps.journal, ResendOptions{verdict_row, deps.stopping});
}

// A verdict that is a plain error has no summary and so names no row.
std::optional<std::int64_t> verdict_row(const UlvoJobResult& verdict) {
  if (const auto* summary = std::get_if<provision::ProvisionSummary>(&verdict)) return summary->journal_id;
  return std::nullopt;
}

}  // namespace vx::ulvo_flow
