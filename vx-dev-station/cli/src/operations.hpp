// One command on one reader: the station worker on its own thread, its progress lines as they
// come, and the outcome. Provision and production first identify the card as a key fob; ulvo
// runs the server-driven flow on whatever card lies there, as the station window does.
#pragma once

#include <ostream>
#include <string>

#include "vx/cli/progress.hpp"
#include "vx/cli/cli_options.hpp"
#include "vx/cli/outcome.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/station/nfc_reader.hpp"
#include "vx/ulvo_flow/job.hpp"

namespace vx::cli {

struct OperationContext {
  const CliOptions& options;
  const station::FlowDeps& deps;
  Progress& progress;
  const ulvo_flow::UlvoJob* ulvo = nullptr;  // ulvo: the job of the held connection
};

// The identification options for the flows' backend and host challenge source.
[[nodiscard]] station::IdentifyOptions identify_options(const station::FlowDeps& deps);

// Not for the readers command.
[[nodiscard]] Outcome run_operation(const OperationContext& context, const std::string& reader);

}  // namespace vx::cli
