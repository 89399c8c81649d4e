// The production journal on the command line: opening it for the commands that work on fobs
// (and reporting what a stopped station left unfinished), and the `journal` command.
#pragma once

#include <chrono>
#include <ostream>

#include "vx/cli/cli_options.hpp"
#include "vx/station/flow_deps.hpp"

namespace vx::cli {

// Opens --journal (or the default file) into `deps`; when it cannot be opened, every
// operation fails with "production journal unavailable: {reason}" before touching a fob.
// Operations a stopped station left started are marked interrupted and listed on `err`.
void attach_journal(const CliOptions& options, station::FlowDeps& deps, std::ostream& err);

// `journal`, `journal show ID`, `journal backup PATH`, `journal stats`, `journal verify`. They
// open the journal read-only: nothing is made or changed, and a path with no journal is
// "no production journal at {path}". The exit status as for the others. `now` ends the
// figures' period and is what "8h" or "today" count back from.
[[nodiscard]] int run_journal_command(const CliOptions& options, std::ostream& out, std::ostream& err,
                                      std::chrono::system_clock::time_point now);

}  // namespace vx::cli
