// How a key server is set up when it starts: where it listens, its TLS identity and the CA
// its clients' certificates must come from, the IAM client it accepts, the key bundles and
// the material containers are made with. Behaviour that may change at run time is in
// behaviour.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "vx/key_server/behaviour.hpp"
#include "vx/key_server/container_key.hpp"
#include "vx/key_server/scp03.hpp"

namespace vx::key_server {

struct ServerOptions {
  std::string listen_host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port, see KeyServer::port()

  // Mutual TLS. Clients must present a certificate that chains to `ca_cert`.
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;  // PEM, the chain's leaf first
  std::filesystem::path server_key;   // PEM, unencrypted

  // Container material. An empty signing key path makes a 2048-bit key at start; empty fob
  // PKI paths (all three) make a CMS root and an ICA at start.
  std::filesystem::path signing_key;
  std::filesystem::path fob_root_cert;
  std::filesystem::path fob_ica_cert;
  std::filesystem::path fob_ica_key;
  std::map<std::string, StaticKeys> key_bundles{{"dev", development_keys()}};
  SeedPrefix seed_prefix = default_seed_prefix();
  std::string container_type_id = "0x0900";

  // The identity server: token endpoint {iam_prefix}/{realm}/protocol/openid-connect/token.
  std::string iam_prefix = "/auth/realms";
  std::string realm = "vx-test";
  std::string client_id = "vx-station";
  std::string username;  // what the password grant must carry; stations send both empty
  std::string password;

  // The key server API: {api_prefix}/seeds, {api_prefix}/cryptoContainers[/{uuid}].
  std::string api_prefix = "/ulvo/api/v1";

  // Admin endpoints under {admin_prefix}/, answered to loopback peers only (and, like every
  // path, only over mutual TLS).
  bool admin = true;
  std::string admin_prefix = "/_admin";

  Behaviour behaviour;  // at start, and after a reset

  // One line per request (method, path, status, a summary without secrets); none: quiet.
  std::function<void(std::string_view)> log;
};

// The files a folder written by make-pki.sh holds: ca.pem, server.pem, server.key,
// signing.key and, when present, fob-root.pem, fob-ica.pem, fob-ica.key.
void use_pki_folder(ServerOptions& options, const std::filesystem::path& folder);

// Checks the options before anything is opened: files given, prefixes starting with '/',
// at most one of each route, all three fob PKI paths or none. One line per problem.
[[nodiscard]] std::expected<void, std::string> check_options(const ServerOptions& options);

}  // namespace vx::key_server
