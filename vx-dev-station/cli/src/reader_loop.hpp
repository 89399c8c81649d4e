// One reader's --loop: a presence monitor bound to its readers on a thread of its own, and
// on this thread each fob placed there run through the command, its outcome written, then
// the wait for its lift. A station of several readers runs one per reader, each on its own
// thread; a single-reader run runs one on the caller's.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "vx/cli/progress.hpp"
#include "vx/cli/fob_tally.hpp"
#include "vx/cli/cli.hpp"
#include "vx/cli/cli_options.hpp"
#include "vx/transport/monitor.hpp"
#include "vx/ulvo_flow/job.hpp"

namespace vx::cli {

// How a loop ended, beyond its fobs' outcomes.
enum class LoopEnd {
  Done,            // --count reached, Ctrl-C, or the station ended it
  NoContainer,     // no container left (or none can be chosen): the station has nothing more to hand out
  ReaderGone,      // its reader is no longer attached
  MonitorStopped,  // its presence monitor ended (no PC/SC context)
};

struct LoopResult {
  LoopEnd end = LoopEnd::Done;
  bool failed = false;  // an operation failed, a record was not written, or the loop could not go on
  int fobs = 0;
  std::string monitor_failure;  // MonitorStopped: the monitor's last failure, when it said one
};

struct ReaderLoopSetup {
  transport::ReaderScope scope = transport::ReaderScope::every_reader();
  Progress& progress;
  // Writes the fob's outcome to the result stream; false when it could not.
  std::function<bool(const Outcome&)> write_result;
  FobTally& tally;
  // Set by the station: no further fob for this loop (another reader's loop ran out of
  // containers). Checked with the stop flag.
  const std::atomic<bool>* station_ending = nullptr;
  // A station of several readers: a loop whose reader went away ends (a single-reader run
  // waits for a reader to come back), and the station says how a loop ended.
  bool end_when_reader_gone = false;
  const ulvo_flow::UlvoJob* ulvo = nullptr;
};

[[nodiscard]] LoopResult run_reader_loop(const CliOptions& options, const CliEnvironment& env,
                                         const ReaderLoopSetup& setup);

}  // namespace vx::cli
