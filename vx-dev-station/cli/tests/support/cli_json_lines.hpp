// The schema of vx-station-cli's JSON lines (docs/cli-json.schema.json), and the check every
// command-line test run goes through: each --json result line on stdout and each
// --json-progress event on stderr matches it.
#pragma once

#include <string>
#include <vector>

#include "json_schema.hpp"

namespace vx::cli::testing {

// Loaded once; a schema that cannot be read or uses a keyword the validator lacks fails the test.
[[nodiscard]] const JsonSchema* cli_json_schema();

// Every line that is JSON output of a run with `args` (journal listings aside) parses and
// matches the schema; each one that does not is a test failure naming the line.
void expect_json_lines_match_schema(const std::vector<std::string>& args, const std::string& out,
                                    const std::string& err);

}  // namespace vx::cli::testing
