// vx-key-server: the local key server for tests and the demo. Prints where it listens, one
// line per request (never a token, password, seed or key), and exits cleanly on SIGINT or
// SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "vx/key_server/command_line.hpp"
#include "vx/key_server/server.hpp"

namespace {

std::mutex output_mutex;

void print_line(std::string_view line) {
  const std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

bool write_port_file(const std::filesystem::path& file, std::uint16_t port) {
  const std::filesystem::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!(out << port << '\n')) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, file, error);  // readers never see a half-written file
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vx::key_server;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto cl = parse_command_line(args, [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  });
  if (!cl) {
    std::cerr << "vx-key-server: " << cl.error() << "\n";
    return 2;
  }
  if (cl->help) {
    std::cout << usage_text();
    return 0;
  }
  if (!cl->quiet) cl->options.log = print_line;

  // Signals are taken by sigwait below; the serving threads inherit the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto server = KeyServer::start(std::move(cl->options));
  if (!server) {
    std::cerr << "vx-key-server: " << server.error() << "\n";
    return 1;
  }
  const KeyServer& s = **server;
  print_line("vx-key-server listening on " + s.origin() + " (port " + std::to_string(s.port()) + ")");
  print_line("  iam_base_url = \"" + s.iam_base_url() + "\"  iam_realm = \"" + s.options().realm +
             "\"  iam_client_id = \"" + s.options().client_id + "\"");
  print_line("  token endpoint " + s.token_url());
  print_line("  [ulvo] url = \"" + s.api_base_url() + "\"");
  if (s.options().admin) print_line("  admin " + s.origin() + s.options().admin_prefix + "/state (loopback only)");
  if (cl->port_file && !write_port_file(*cl->port_file, s.port())) {
    std::cerr << "vx-key-server: cannot write " << cl->port_file->string() << "\n";
    return 1;
  }

  int received = 0;
  sigwait(&signals, &received);
  print_line(std::string("vx-key-server: ") + (received == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
  (*server)->stop();
  return 0;
}
