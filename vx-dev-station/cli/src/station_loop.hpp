// The --loop mode: with the presence monitor on its own thread, runs the command on each fob
// placed, prints its result and waits for the fob to be lifted before the next one.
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
