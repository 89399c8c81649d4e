// Writing an outcome to the result stream: one JSON line with --json, else its text block.
#pragma once

#include <ostream>

#include "vx/cli/outcome.hpp"

namespace vx::cli {

// False when the stream could not take it (stdout closed, a full disk behind a redirect).
[[nodiscard]] bool write_outcome(std::ostream& out, const Outcome& outcome, bool json);

// Writes the outcome; a record that could not be written is said on `err` and is a failure.
[[nodiscard]] bool record_outcome(std::ostream& out, std::ostream& err, const Outcome& outcome, bool json);

}  // namespace vx::cli
