// Runs the command-line station in-process on the simulated PC/SC service and
// keeps what it wrote; shared by the command-line tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <cstdlib>

#include <nlohmann/json.hpp>
#include <vx/fixtures/temp_dir.hpp>
#include <vx/sim/sim_pcsc.hpp>

#include "cli_json_lines.hpp"
#include "vx/cli/cli.hpp"

namespace vx::cli::testing {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Every run of a test program journals into a folder of its own, never the user's journal.
inline const bool kPrivateJournal = [] {
  static const fixtures::TempDir data("vx-cli-data");
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  return true;
}();

// One run of the program with `args`; afterwards every PC/SC context and card
// handle it opened on `sim` must be closed again, and every JSON line it wrote matches
// the schema of the JSON lines.
inline CliRun run_cli_captured(const std::vector<std::string>& args, const CliEnvironment& env,
                               const sim::SimPcsc& sim) {
  std::ostringstream out;
  std::ostringstream err;
  CliRun result;
  result.status = run_cli(args, out, err, env);
  result.out = out.str();
  result.err = err.str();
  expect_json_lines_match_schema(args, result.out, result.err);
  EXPECT_EQ(sim.unreleased_contexts(), 0u) << "every PC/SC context is released";
  EXPECT_EQ(sim.undisconnected_cards(), 0u) << "every card handle is disconnected";
  return result;
}

// The one JSON line a single operation writes.
inline nlohmann::json single_record(const CliRun& run) {
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  auto parsed = nlohmann::json::parse(run.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << run.out;
  return parsed;
}

}  // namespace vx::cli::testing
