// Writing an outcome to the result stream: one JSON line with --json, else its text block.
#pragma once

#include <ostream>

#include "outcome.hpp"

namespace vx::cli {

void write_outcome(std::ostream& out, const Outcome& outcome, bool json);

}  // namespace vx::cli
