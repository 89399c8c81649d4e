// A station of several readers: one worker per reader (the ones named with --reader, or
// every PICC reader with --readers picc, attached now or later), each on its own thread with
// its own presence monitor and PC/SC contexts, all sharing the journal, the container pool
// with its claims, the key server connection and --count. A reader that goes away stops its
// own worker alone (and gets a new one when it is back); Ctrl-C lets every reader finish the
// fob in hand.
#pragma once

#include <ostream>

#include "vx/cli/cli.hpp"
#include "vx/cli/cli_options.hpp"
#include "vx/ulvo_flow/job.hpp"

namespace vx::cli {

// Ends after --count fobs over all readers, on the stop flag, or when the containers run out.
// The exit status: 0 when every fob's operation succeeded and no reader was lost.
[[nodiscard]] int run_reader_station(const CliOptions& options, const CliEnvironment& env, std::ostream& out,
                                     std::ostream& err, const ulvo_flow::UlvoJob* ulvo);

}  // namespace vx::cli
