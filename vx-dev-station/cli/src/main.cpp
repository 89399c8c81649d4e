// vx-station-cli: the station's card operations from the command line, for factory scripts
// and end-to-end tests. Everything but the process set-up lives in the core (cli.hpp).
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "vx/cli/cli.hpp"
#include "vx/cli/passphrase.hpp"
#include "vx/base/no_core_dumps.hpp"
#include "vx/scp03/token_keys.hpp"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

// The first SIGINT / SIGTERM asks for a clean stop; a second one ends the process at once.
void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// stderr's width when it is a terminal, else 0.
std::size_t terminal_columns() {
  if (::isatty(STDERR_FILENO) == 0) return 0;
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

}  // namespace

int main(int argc, char** argv) {
  (void)vx::disable_core_dumps();  // the keys it holds stay out of core files
  install_signal_handlers();
  // A key profile whose keys are in a token asks for its PIN when a flow first needs it.
  vx::scp03::TokenAccess::process().set_pin_source(vx::cli::token_pin_from_environment_or_terminal);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vx::cli::CliEnvironment env{{}, g_stop, vx::cli::kDefaultCardWait, true};
  env.status_columns = terminal_columns();
  env.config_places = vx::cli::config_places_from_environment();
  return vx::cli::run_cli(args, std::cout, std::cerr, env);
}
