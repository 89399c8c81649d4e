// The end of an attempt that produced a summary: its result in the log and, after a
// success, the usage report to the key server when the job's switch is on, journaled with
// its outcome (sent, or pending with the server's error) for the operation's row. Nothing
// here changes the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vx/provision/audit.hpp"
#include "vx/ulvo_flow/attempt.hpp"

namespace vx::ulvo_flow::detail {

void report(const provision::ProvisionSummary& summary, const UlvoJob& job, const UlvoFlowDeps& deps,
            const std::string& serial, const std::string& container_uuid, std::optional<std::int64_t> operation_id);

}  // namespace vx::ulvo_flow::detail
