/*
 * Hands a run with several readers to the reader station; otherwise runs one reader loop and turns
 * its result into the exit status.
 */
#include "station_loop.hpp"

#include "progress_sink.hpp"
#include "reader_loop.hpp"
#include "reader_station.hpp"
#include "result_output.hpp"

namespace vx::cli {

int run_loop(const CliOptions& options, const CliEnvironment& env, std::ostream& out, std::ostream& err,
             const ulvo_flow::UlvoJob* ulvo) {
  if (options.several_readers()) return run_reader_station(options, env, out, err, ulvo);
  const auto progress = progress_sink(options, err);
  FobTally tally(options.count);
  // The progress sink and the tally live in this frame, which outlasts the loop; the result writer
  // refers to out, err and options.
  const ReaderLoopSetup setup{
      .scope = options.reader ? transport::ReaderScope::only({*options.reader}) : transport::ReaderScope::every_reader(),
      .progress = *progress,
      .write_result = [&](const Outcome& outcome) { return record_outcome(out, err, outcome, options.json); },
      .tally = tally,
      .ulvo = ulvo,
  };
  return run_reader_loop(options, env, setup).failed ? kExitFailure : kExitSuccess;
}

}  // namespace vx::cli
