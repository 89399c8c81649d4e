// The local key server for the server-driven flow's tests and benchmark: the test PKI made
// by make-pki.sh once per build tree, the server in-process on an ephemeral port behind a
// relay, and an ulvo-config.toml that points the station at it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/tcp_relay.hpp"
#include "vx/key_server/server.hpp"

namespace vx::ulvo_flow::testing {

// The passphrase make-pki.sh encrypts the station's key with.
inline constexpr std::string_view kPkiPassphrase = "vx-test-passphrase";

// The PKI folder, made on first use under a file lock so concurrent test programs share it.
// Aborts the program with the script's output when the script fails.
[[nodiscard]] const std::filesystem::path& flow_pki();

struct ConfigOptions {
  std::uint64_t timeout_ms = 10000;
  std::string station_id = "TPS-01";
  std::string key_bundle_type = "dev";
  std::filesystem::path signing_pubkey;  // empty: the PKI's signing-pub.pem
  bool through_relay = true;             // false: straight to the server's port
};

class FlowServer {
 public:
  // Starts the server (aborting the program when it cannot) and the relay in front of it.
  FlowServer();
  ~FlowServer();

  [[nodiscard]] key_server::KeyServer& server() { return *server_; }
  [[nodiscard]] TcpRelay& relay() { return *relay_; }

  // Writes an ulvo-config.toml into `folder` for this server, reached through the relay
  // unless the options say otherwise.
  [[nodiscard]] std::filesystem::path write_config(const std::filesystem::path& folder,
                                                   const ConfigOptions& options = {}) const;

 private:
  std::unique_ptr<key_server::KeyServer> server_;
  std::unique_ptr<TcpRelay> relay_;
};

}  // namespace vx::ulvo_flow::testing
