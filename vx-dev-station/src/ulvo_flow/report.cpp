#include "report.hpp"

#include "log_target.hpp"
#include "timed_request.hpp"
#include "vx/base/log.hpp"
#include "vx/station/ulvo/api.hpp"

namespace vx::station::ulvo_flow_detail {

void report(const provision::ProvisionSummary& summary, const UlvoJob& job, const UlvoFlowDeps& deps,
            const std::string& serial, const std::string& container_uuid) {
  if (!summary.success) {
    log::warn(kLog, "Provisioning failed at {}: {}", summary.stage_name, summary.error.value_or("?"));
    return;
  }
  log::info(kLog, "Provisioning succeeded ({} APDUs)", summary.apdu_count);
  if (!job.report_usage || !job.report_usage->load()) {
    log::info(kLog, "Report Usage skipped: checkbox disabled");
    return;
  }
  const auto reported = timed_request(deps, [&] { return ulvo::report_usage(*job.client, container_uuid, serial); });
  if (!reported) {
    log::warn(kLog, "Report Usage failed: {}", reported.error());
    return;
  }
  log::info(kLog, "Report Usage sent for container {} (status='success', productSerial='{}')", container_uuid, serial);
}

}  // namespace vx::station::ulvo_flow_detail
