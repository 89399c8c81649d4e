// The readers command: the PC/SC readers in service order, with the one the other commands
// would use marked (the named reader when it is attached, else the reader choice rule's pick).
#pragma once

#include <optional>
#include <string>

#include "vx/cli/outcome.hpp"
#include "vx/transport/pcsc_api.hpp"

namespace vx::cli {

// Record: "readers" (names), "selected" (a name or null), "error". No reader is a failure.
[[nodiscard]] Outcome readers_outcome(transport::PcscApi& api, const std::optional<std::string>& named);

}  // namespace vx::cli
