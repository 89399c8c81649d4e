// The core of vx-station-cli, apart from the process: runs one command line against the
// backend and stop flag it is given, writing results to `out` and progress and errors to `err`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ostream>
#include <span>
#include <string>

#include "vx/cli/card_wait.hpp"
#include "vx/cli/station_config.hpp"
#include "vx/cli/passphrase.hpp"
#include "vx/station/flow_deps.hpp"

namespace vx::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoCard = 3;        // no card, or no reader, within the wait
inline constexpr int kExitInterrupted = 130;  // Ctrl-C (128 + SIGINT)

struct CliEnvironment {
  station::FlowDeps deps;                  // deps.backend: the PC/SC service (nullptr: pcsc-lite)
  const std::atomic<bool>& stop;           // set by SIGINT / SIGTERM
  std::chrono::milliseconds card_wait = kDefaultCardWait;  // single-run wait for the card
  bool install_logging = false;            // the program installs its log pipeline; tests keep theirs
  PassphraseSource passphrase = passphrase_from_environment_or_terminal;  // ulvo's key passphrase
  SecretLineSource typed_secret = secret_line_from_terminal;  // keys import: the typed components
  // stderr is a terminal this many columns wide (0: it is not): a station of several readers
  // then shows one status line per reader instead of their progress lines.
  std::size_t status_columns = 0;
  // The station's settings files (station_config.hpp); none: no settings (the tests' runs).
  std::optional<ConfigPlaces> config_places = std::nullopt;
};

// `args` are the arguments after the program name. Returns the exit status: 0 every
// operation succeeded, 1 one failed, 2 wrong usage (with the usage text on `err`).
[[nodiscard]] int run_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                          const CliEnvironment& env);

}  // namespace vx::cli
