/*
 * Ends each rendered outcome with a newline and flushes it, so a piped reader gets it at once.
 */
#include "result_output.hpp"

namespace vx::cli {

void write_outcome(std::ostream& out, const Outcome& outcome, bool json) {
  if (json) {
    out << render_json(outcome) << '\n';
  } else {
    out << render_text(outcome) << '\n';
  }
  out.flush();
}

}  // namespace vx::cli
