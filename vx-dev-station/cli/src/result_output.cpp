/*
 * Writes one outcome in the chosen form, followed by a newline, which leaves a blank line after a
 * text block.
 */
#include "result_output.hpp"

namespace vx::cli {

bool write_outcome(std::ostream& out, const Outcome& outcome, bool json) {
  if (json) {
    out << render_json(outcome) << '\n';
  } else {
    out << render_text(outcome) << '\n';
  }
  // Flushed before the check, so that a write held back by buffering can still show its failure in
  // good().
  out.flush();
  return out.good();
}

bool record_outcome(std::ostream& out, std::ostream& err, const Outcome& outcome, bool json) {
  if (write_outcome(out, outcome, json)) return true;
  err << "vx-station-cli: the result record could not be written to the output\n" << std::flush;
  return false;
}

}  // namespace vx::cli
