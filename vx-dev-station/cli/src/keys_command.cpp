/*
 * Hands the chosen keys action its streams and returns that action's exit status; an action
 * without a case gives kExitUsage.
 */
#include "keys_command.hpp"

namespace vx::cli {

int run_keys_command(const CliOptions& options, const CliEnvironment& env, std::ostream& out, std::ostream& err) {
  switch (options.keys_action) {
    case CliOptions::KeysAction::Import: return run_keys_import(options, env, out, err);
    case CliOptions::KeysAction::List: return run_keys_list(options, out, err);
  }
  return kExitUsage;
}

}  // namespace vx::cli
