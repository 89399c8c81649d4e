/*
 * Brings the station from a config file and a passphrase to a usable key server connection. It
 * loads the config and the signing key, builds the HTTP client, connects, requests a seed and
 * derives the container key from it. Everything gathers in one ConnectOutcome, which is returned
 * at the first failure with its error and kind set. A failed outcome can therefore already hold
 * values, a connection or a seed, and only the connected flag, set after the last step, says that
 * all of it is there.
 */
#include "vx/ulvo_flow/connect_step.hpp"

#include <fmt/format.h>

#include "log_target.hpp"
#include "vx/base/log.hpp"
#include "vx/base/text.hpp"
#include "vx/ulvo/curl_client.hpp"
#include "vx/ulvo/signature.hpp"

namespace vx::ulvo_flow {
namespace {

// The view borrows the secret's memory, so it must not be used after the bytes are cleared.
std::string_view as_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Wipes the passphrase however the step ends.
struct WipeOnExit {
  SecretBytes& secret;
  ~WipeOnExit() { secret.clear(); }
};

}  // namespace

ConnectOutcome connect_step(std::string_view config_path, SecretBytes passphrase, const ulvo::ConnectOptions& options) {
  // Bound by reference to the parameter itself. It covers the returns before the HTTP client is
  // built, such as an unreadable config, and any exception; on the normal path the passphrase is
  // already cleared by then.
  const WipeOnExit wipe{passphrase};
  ConnectOutcome outcome;

  // Surrounding white space is dropped, so a path entered with a trailing blank still opens; the
  // log shows the trimmed path too.
  const std::string path(vx::trim_white_space(config_path));
  auto config = ulvo::load_ulvo_config(path);
  if (!config) {
    outcome.error = "Config parse error: " + config.error();
    outcome.error_kind = provision::ErrorKind::Setup;
    log::error(detail::kLog, "{}", *outcome.error);
    return outcome;
  }
  auto signing_key = ulvo::load_signing_key(config->signing_pubkey_path);
  if (!signing_key) {
    outcome.error = "Signing key: " + signing_key.error();
    outcome.error_kind = provision::ErrorKind::Setup;
    log::error(detail::kLog, "{}", *outcome.error);
    return outcome;
  }
  // The config's fields are copied, not moved, because the client settings and the key derivation
  // below still read from it. The signing key has no further use here and moves into shared,
  // read-only ownership.
  outcome.values = ServerValues{config->ulvo.station_id, config->ulvo.container_type_id, config->ulvo.key_bundle_type,
                                config->signing_pubkey_path,
                                std::make_shared<const ulvo::RsaPublicKey>(std::move(*signing_key))};
  outcome.status = kConnectingStatus;
  log::info(detail::kLog, "connecting to the key server with {}", path);

  ulvo::ClientEndpoints endpoints;
  // The lambda limits the life of the settings, which hold passphrase material: they are gone
  // before the network connect starts. The passphrase may be cleared only after client_settings
  // has read the view of it. The endpoints leave through the captured variable, as the return
  // value is taken by the client or its error.
  auto http = [&] {
    const ulvo::UlvoClientSettings settings = ulvo::client_settings(*config, as_text(passphrase));
    passphrase.clear();
    endpoints = ulvo::endpoints_of(settings);
    return ulvo::build_http_client(settings);  // the settings wipe their copy on the way out
  }();
  if (!http) {
    // The operator sees what to correct; the log keeps the cause (never the passphrase).
    log::error(detail::kLog, "key server connect failed: {}", http.error().text);
    outcome.error = http.error().passphrase ? std::string(kWrongPassphrase) : http.error().text;
    outcome.error_kind = http.error().passphrase ? provision::ErrorKind::WrongPassphrase : provision::ErrorKind::Setup;
    outcome.status.clear();
    return outcome;
  }
  auto connection = ulvo::connect(std::move(*http), std::move(endpoints), options);
  if (!connection) {
    outcome.error = connection.error();
    outcome.error_kind = provision::ErrorKind::KeyServer;
    outcome.status.clear();
    log::error(detail::kLog, "key server connect failed: {}", *outcome.error);
    return outcome;
  }
  outcome.connection = std::make_shared<ulvo::UlvoConnection>(std::move(*connection));

  auto seed = ulvo::request_seed(*outcome.connection->client());
  if (!seed) {
    outcome.error = seed.error();
    outcome.error_kind = provision::ErrorKind::KeyServer;
    log::error(detail::kLog, "seed request failed: {}", *outcome.error);
    return outcome;
  }
  outcome.seed = std::move(*seed);
  log::info(detail::kLog, "seed received (seedUUID {})", outcome.seed.seed_uuid);

  // The key depends on both the seed text and the prefix from the config. A failure here is the
  // one case that puts its reason into the status as well as the error, and since connected is not
  // set, make_ulvo_job makes no job from the outcome.
  auto key = ulvo::derive_container_key(outcome.seed.seed_text(), config->seed_derivation_prefix.view());
  if (!key) {
    outcome.status = "Seed received, KDF failed: " + key.error();
    outcome.error = "KDF: " + key.error();
    outcome.error_kind = provision::ErrorKind::KeyServer;
    log::error(detail::kLog, "{}", *outcome.error);
    return outcome;
  }
  outcome.container_key = std::move(*key);
  outcome.connected = true;
  outcome.status = kConnectedStatus;
  log::info(detail::kLog, "connected to the key server");
  return outcome;
}

}  // namespace vx::ulvo_flow
