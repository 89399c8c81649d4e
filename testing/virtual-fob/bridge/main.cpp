// vx-vpcd-bridge: plays a virtual key fob on a vpcd reader slot of a running pcscd.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bridge.hpp"
#include "options.hpp"
#include "send_control.hpp"

namespace {

std::atomic<vxbridge::Bridge*> g_bridge{nullptr};

extern "C" void on_stop_signal(int) {
  if (auto* bridge = g_bridge.load()) bridge->request_stop();
}

void log_line(std::string_view text) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  fmt::print(stderr, "{:02}:{:02}:{:02}.{:03} vx-vpcd-bridge: {}\n", local.tm_hour, local.tm_min,
             local.tm_sec, now.tv_nsec / 1'000'000, text);
}

// stdin carries commands unless it is closed or /dev/null.
bool stdin_has_commands() {
  struct stat in {}, null {};
  if (::fstat(STDIN_FILENO, &in) != 0) return false;
  if (S_ISCHR(in.st_mode) && ::stat("/dev/null", &null) == 0 && in.st_rdev == null.st_rdev) {
    return false;
  }
  return true;
}

int run_bridge(vxbridge::BridgeOptions options) {
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  ::sigemptyset(&stop.sa_mask);
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTTIN, SIG_IGN);  // started in the background of a terminal: read() fails instead

  vxbridge::BridgeIo io;
  io.input_fd = stdin_has_commands() ? STDIN_FILENO : -1;
  io.output = [](std::string_view line) {
    fmt::print(stdout, "{}\n", line);
    std::fflush(stdout);
  };
  io.log = log_line;

  // After the bridge drops a connection itself (mute card, bad data) it stays away as long
  // as a swap does, so pcscd reports the card gone before it comes back.
  vxbridge::LinkTiming timing;
  timing.rejoin_delay = options.swap_gap;
  vxbridge::Bridge bridge(std::move(options), std::move(io), timing);
  g_bridge.store(&bridge);
  bridge.run();
  g_bridge.store(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto command_line = vxbridge::parse_command_line(args);
  if (!command_line) {
    fmt::print(stderr, "vx-vpcd-bridge: {}\n(try --help)\n", command_line.error());
    return 2;
  }
  try {
    if (std::holds_alternative<vxbridge::HelpRequest>(*command_line)) {
      fmt::print("{}", vxbridge::usage_text());
      return 0;
    }
    if (const auto* send = std::get_if<vxbridge::SendRequest>(&*command_line)) {
      // A swap answers once it is over: its delay and its gap, each up to kMaxSwapDelay.
      const auto reply = vxbridge::send_control_line(send->socket_path, send->line,
                                                     2 * vxbridge::kMaxSwapDelay + std::chrono::seconds(10));
      if (!reply) {
        fmt::print(stderr, "vx-vpcd-bridge: {}\n", reply.error());
        return 2;
      }
      fmt::print("{}\n", *reply);
      return reply->starts_with("ok") ? 0 : 1;
    }
    return run_bridge(std::get<vxbridge::BridgeOptions>(*command_line));
  } catch (const std::exception& e) {
    fmt::print(stderr, "vx-vpcd-bridge: {}\n", e.what());
    return 1;
  }
}
