// The connect step of server-driven provisioning: load the server configuration, build the
// mutual-TLS client with the operator's passphrase, log in, ask once for a seed and derive
// the container key. It blocks on the network, so the window runs it off its own thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vx/base/secret_bytes.hpp"
#include "vx/station/operator_action.hpp"
#include "vx/ulvo/api.hpp"
#include "vx/ulvo/client.hpp"
#include "vx/ulvo/config.hpp"
#include "vx/ulvo/container_key.hpp"
#include "vx/ulvo/spki.hpp"

namespace vx::ulvo_flow {

// What each fob's provisioning takes from the server configuration. The defaults are the
// values shown before any configuration was loaded.
struct ServerValues {
  std::string station_id{ulvo::kDefaultStationId};
  std::string container_type_id{ulvo::kDefaultContainerTypeId};
  std::string key_bundle_type{ulvo::kDefaultKeyBundleType};
  std::string signing_pubkey_path{ulvo::kDefaultSigningPubkeyPath};
  // The key from that file, read and checked by the connect step; every container of the
  // connection is checked against it.
  std::shared_ptr<const ulvo::RsaPublicKey> signing_key;
  bool operator==(const ServerValues&) const = default;
};

inline constexpr std::string_view kConnectingStatus = "Connecting to Heliot...";
// The error of a key the passphrase did not open; the log says why.
inline constexpr std::string_view kWrongPassphrase = "Wrong key passphrase";
inline constexpr std::string_view kConnectedStatus = "Connecting to Heliot... CONNECTED";

// Everything the connect step produced; the caller shows `status` and `error` as they are
// and keeps the rest.
//
//   configuration unreadable   error "Config parse error: {error}", status "" (Setup)
//   signing key unreadable     error "Signing key: {error}" (it names the file), status "";
//                              nothing is asked of the server (Setup)
//   key passphrase wrong       error "Wrong key passphrase", status "" (WrongPassphrase); the
//                              log has the cause
//   client build               error = its text, status "" (Setup)
//   login                      error = its text, status "" (no connection; KeyServer)
//   seed request               error = its text, status "Connecting to Heliot...", connection held
//                              (KeyServer)
//   key derivation             error "KDF: {error}", status "Seed received, KDF failed: {error}",
//                              connection and seed held (KeyServer)
//   success                    no error, status "Connecting to Heliot... CONNECTED", connected
struct ConnectOutcome {
  // The connection to hold from now on (it releases its keeper when the last share goes);
  // set once the login succeeded, also when a later step failed.
  std::shared_ptr<ulvo::UlvoConnection> connection;
  std::string status;
  std::optional<std::string> error;
  provision::ErrorKind error_kind = provision::ErrorKind::None;           // with `error`: what the operator acts on
  bool connected = false;                           // connection, seed and container key are all there
  ulvo::SeedGrant seed;                             // seed and seed_uuid; both empty unless the seed request succeeded
  std::optional<ulvo::ContainerKey> container_key;  // set when connected
  std::optional<ServerValues> values;               // set once the configuration loaded
};

// `config_path` is trimmed before use. The passphrase (UTF-8 as typed) is wiped before the
// step returns, whatever happens; it is never logged.
[[nodiscard]] ConnectOutcome connect_step(std::string_view config_path, SecretBytes passphrase,
                                          const ulvo::ConnectOptions& options = {});

}  // namespace vx::ulvo_flow
