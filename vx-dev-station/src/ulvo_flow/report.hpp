// The end of an attempt that produced a summary: its result in the log and, after a
// success, the usage report to the key server when the job's switch is on. Nothing here
// changes the result.
#pragma once

#include <string>

#include "vx/provision/audit.hpp"
#include "vx/station/ulvo_flow/attempt.hpp"

namespace vx::station::ulvo_flow_detail {

void report(const provision::ProvisionSummary& summary, const UlvoJob& job, const UlvoFlowDeps& deps,
            const std::string& serial, const std::string& container_uuid);

}  // namespace vx::station::ulvo_flow_detail
