/*
 * Runs a key server inside the test program and writes the config file that leads a station to it.
 * flow_pki() supplies the certificates, the constructor starts the server with them and then a
 * relay towards the port it got, and write_config() joins the PKI paths with the relay's or the
 * server's port. If the PKI or the server cannot be set up, the program aborts, so callers have no
 * error to handle.
 */
#include "support/flow_server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "vx/key_server/container_key.hpp"

namespace vx::ulvo_flow::testing {
namespace {

// Returns what the command wrote to standard output; error output is included only if the command
// redirects it. A status of -1 means that the command could not be started or did not exit
// normally.
std::string run_script(const std::string& command, int& status) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return output;
  }
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int raw = ::pclose(pipe);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

// A TOML basic string.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // For example, a"b\c is written as "a\"b\\c".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

const std::filesystem::path& flow_pki() {
  // The static initializer runs this once per process, even with several threads; the file lock
  // covers other processes.
  static const std::filesystem::path dir = [] {
    const std::filesystem::path made = VX_FLOW_PKI_DIR;
    // The lock lies beside the folder, so it can be taken before the folder exists.
    const std::string lock_file = made.string() + ".lock";
    // Close-on-exec matters here: a child that inherited the descriptor would keep the lock held
    // for as long as it had it open.
    const int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      std::cerr << "cannot lock " << lock_file << "\n";
      std::abort();
    }
    // Written only after the script has succeeded, so a folder left by an interrupted run has no
    // marker and the script runs again.
    const std::filesystem::path complete = made / ".complete";
    if (!std::filesystem::exists(complete)) {
      int status = 0;
      // The passphrase is the script's default; nothing secret passes through the command line.
      const std::string output = run_script(fmt::format("'{}' '{}' 2>&1", VX_MAKE_PKI_SCRIPT, made.string()), status);
      if (status != 0) {
        std::cerr << "make-pki.sh failed:\n" << output;
        std::abort();
      }
      std::ofstream(complete) << "made for the server-driven flow's tests\n";
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return made;
  }();
  return dir;
}

FlowServer::FlowServer() {
  key_server::ServerOptions options;
  key_server::use_pki_folder(options, flow_pki());
  options.listen_host = "127.0.0.1";
  // The system picks a free port, so test programs running side by side do not collide; the relay
  // can only be made once that port is known.
  options.port = 0;
  auto started = key_server::KeyServer::start(std::move(options));
  if (!started) {
    std::cerr << "key server: " << started.error() << "\n";
    std::abort();
  }
  server_ = std::move(*started);
  relay_ = std::make_unique<TcpRelay>(server_->port());
}

// The relay goes first, which closes its listener and links before the server behind them stops.
FlowServer::~FlowServer() {
  relay_.reset();
  server_->stop();
}

std::filesystem::path FlowServer::write_config(const std::filesystem::path& folder,
                                               const ConfigOptions& options) const {
  const std::filesystem::path& pki = flow_pki();
  const std::string origin =
      fmt::format("https://127.0.0.1:{}", options.through_relay ? relay_->port() : server_->port());
  const std::filesystem::path signing =
      options.signing_pubkey.empty() ? pki / "signing-pub.pem" : options.signing_pubkey;
  // Taken from the server's own default so that both sides use the same prefix; two digits per
  // byte, so 0x0a gives "0a".
  std::string prefix_hex;
  for (const std::uint8_t byte : key_server::default_seed_prefix()) prefix_hex += fmt::format("{:02x}", byte);
  const std::filesystem::path path = folder / "ulvo-config.toml";
  // The top-level keys have to come before [ulvo], as TOML assigns whatever follows a table header
  // to that table. The temporary stream closes at the end of the statement, so the file is
  // complete when the path is returned.
  std::ofstream(path) << "iam_base_url = " << quoted(origin + "/auth/realms") << "\n"
                      << "iam_client_id = \"vx-station\"\n"
                      << "iam_realm = \"vx-test\"\n"
                      << "ca_certificate_path = " << quoted((pki / "ca.pem").string()) << "\n"
                      << "client_certificate_path = " << quoted((pki / "client.pem").string()) << "\n"
                      << "client_key_path = " << quoted((pki / "client.key").string()) << "\n"
                      << "http_timeout_ms = " << options.timeout_ms << "\n"
                      << "signing_pubkey_path = " << quoted(signing.string()) << "\n"
                      << "seed_derivation_prefix = \"" << prefix_hex << "\"\n"
                      << "\n[ulvo]\n"
                      << "url = " << quoted(origin + "/ulvo/api/v1") << "\n"
                      << "station_id = " << quoted(options.station_id) << "\n"
                      << "container_type_id = \"0x0900\"\n"
                      << "key_bundle_type = " << quoted(options.key_bundle_type) << "\n";
  return path;
}

}  // namespace vx::ulvo_flow::testing
