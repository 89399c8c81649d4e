// The --loop mode: fob after fob on one reader (the one named, else any), or on several
// readers at once, one worker each (reader_station.hpp).
#pragma once

#include <ostream>

#include "vx/cli/cli.hpp"
#include "vx/cli/cli_options.hpp"
#include "vx/ulvo_flow/job.hpp"

namespace vx::cli {

// Ends after --count fobs, on the stop flag, when the monitor ends or when the container
// folders run out. The exit status: 0 when every fob's operation succeeded.
[[nodiscard]] int run_loop(const CliOptions& options, const CliEnvironment& env,
                           std::ostream& out, std::ostream& err, const ulvo_flow::UlvoJob* ulvo = nullptr);

}  // namespace vx::cli
