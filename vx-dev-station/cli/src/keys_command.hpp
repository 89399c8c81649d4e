// vx-station-cli keys: import (a key ceremony's components into a token) and list (the key
// profiles with their keys' check values). Neither shows a key.
#pragma once

#include <ostream>

#include "vx/cli/cli.hpp"
#include "vx/cli/cli_options.hpp"

namespace vx::cli {

// The keys command's action; returns the exit status (0, or 1 when it failed).
[[nodiscard]] int run_keys_command(const CliOptions& options, const CliEnvironment& env, std::ostream& out,
                                   std::ostream& err);

// keys import: the components typed (env.typed_secret) or from --from-file, each key their
// XOR, written into the token; one line per key with the check values of its components and
// of itself.
[[nodiscard]] int run_keys_import(const CliOptions& options, const CliEnvironment& env, std::ostream& out,
                                  std::ostream& err);

// keys list: one line per profile of the profiles file.
[[nodiscard]] int run_keys_list(const CliOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vx::cli
