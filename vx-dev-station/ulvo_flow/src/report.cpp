/*
 * Closes an attempt: logs the result and, after a success with the job's switch on, sends the
 * usage report and passes its outcome to the journal. Sending comes before journaling because the
 * row stores the state that the sending produced. A failure in either of the two is logged and
 * goes no further, as the caller gets no return value.
 */
#include "report.hpp"

#include "log_target.hpp"
#include "timed_request.hpp"
#include "vx/base/log.hpp"
#include "vx/journal/journal.hpp"
#include "vx/ulvo/api.hpp"
#include "vx/ulvo_flow/usage_body.hpp"

namespace vx::ulvo_flow::detail {
namespace {

// The report's outcome in the journal, so a report the server refused is sent again later.
void journal_report(const station::FlowDeps& deps, std::optional<std::int64_t> operation_id, const std::string& container_uuid,
                    const std::string& serial, const std::expected<void, std::string>& reported) {
  // Without a journal or an operation id there is no row to tie the report to, so a refused report
  // leaves nothing behind to send again.
  if (!deps.journal || !operation_id) return;
  journal::UsageReport record;
  record.operation_id = *operation_id;
  record.container = container_uuid;
  record.report_json = usage_body_json(UsageBody{serial});
  record.state = reported ? journal::UsageState::Sent : journal::UsageState::Pending;
  record.attempts = 1;
  record.last_error = reported ? std::string() : reported.error();
  if (auto recorded = deps.journal->record_usage_report(record); !recorded) {
    log::error(kLog, "usage report for container {} is not in the journal: {}", container_uuid, recorded.error());
  }
}

}  // namespace

void report(const provision::ProvisionSummary& summary, const UlvoJob& job, const UlvoFlowDeps& deps,
            const std::string& serial, const std::string& container_uuid, std::optional<std::int64_t> operation_id) {
  if (!summary.success) {
    log::warn(kLog, "Provisioning failed at {}: {}", summary.stage_name, summary.error.value_or("?"));
    return;
  }
  log::info(kLog, "Provisioning succeeded ({} APDUs)", summary.apdu_count);
  // A null switch counts as off. The flag is read here, after provisioning has ended, so a change
  // made during the attempt still takes effect.
  if (!job.report_usage || !job.report_usage->load()) {
    log::info(kLog, "Report Usage skipped: checkbox disabled");
    return;
  }
  const auto reported = timed_request(deps, [&] { return ulvo::report_usage(*job.client, container_uuid, serial); });
  if (!reported) {
    log::warn(kLog, "Report Usage failed: {}", reported.error());
  } else {
    log::info(kLog, "Report Usage sent for container {} (status='success', productSerial='{}')", container_uuid,
              serial);
  }
  journal_report(deps.card, operation_id, container_uuid, serial, reported);
}

}  // namespace vx::ulvo_flow::detail
