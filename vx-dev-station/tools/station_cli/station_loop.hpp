// The --loop mode: the presence monitor on its own thread; for each fob placed, the command
// runs on the reader the monitor reports, its result is printed, and the fob is waited off
// the reader before the next one. Ends after --count fobs, on the stop flag, or when
// the container folders run out.
#pragma once

#include <ostream>

#include "cli.hpp"
#include "cli_options.hpp"
#include "container_pool.hpp"

namespace vx::cli {

// The exit status: 0 when every fob's operation succeeded.
[[nodiscard]] int run_loop(const CliOptions& options, const CliEnvironment& env, ContainerPool* containers,
                           std::ostream& out, std::ostream& err);

}  // namespace vx::cli
