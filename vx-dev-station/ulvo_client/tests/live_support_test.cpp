/*
 * Runs a local key server for each test and gives the station a configuration that points at it.
 * The order is fixed: options_ is filled in SetUp(), a test may change it, start() launches the
 * server, and after that config(), settings() and the connect helpers can be used, since they need
 * its port. Free functions simulate a fob's exchange and open a container step by step. Set-up
 * failures are thrown as exceptions, which the test framework reports as a failed test.
 */
#include "live_support_test.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "vx/scp03/derive.hpp"
#include "vx/ulvo/signature.hpp"

namespace vx::ulvo::live {

std::filesystem::path pki_file(const std::string& name) { return ks::testing::test_pki().file(name); }

std::string read_text(const std::filesystem::path& path) {
  // Binary mode keeps line endings as they are, so PEM text can be compared exactly with what the
  // server returns.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The view does not own its bytes, so `text` must outlive it.
ByteView bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

std::string station_config_text(std::uint16_t port) {
  std::string text = read_text(pki_file("ulvo-config.toml"));
  // make-pki.sh writes its default port into both URLs; the server here has an ephemeral one.
  const std::string from = "127.0.0.1:8443/";
  const std::string to = "127.0.0.1:" + std::to_string(port) + "/";
  int replaced = 0;
  // The search resumes behind the inserted text, so the loop ends even if the port is 8443 and
  // both strings are equal. The trailing slash in `from` keeps a longer port such as 84430 from
  // matching.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++replaced;
  }
  // With a URL left unchanged, a test would talk to whatever listens on the default port.
  if (replaced != 2) throw std::runtime_error("ulvo-config.toml from make-pki.sh has not the two URLs expected");
  return text;
}

SimulatedFob simulated_fob(std::mt19937& rng, const ks::StaticKeys& keys, const std::string& key_bundle) {
  SimulatedFob fob;
  // The standard does not allow uint8_t as the distribution's type, hence int and the casts.
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& b : fob.exchange.host) b = static_cast<std::uint8_t>(byte(rng));
  for (auto& b : fob.exchange.card) b = static_cast<std::uint8_t>(byte(rng));
  // The card cryptogram is keyed with S-MAC, which depends on both challenges, so these must be
  // filled first.
  const SecretBytes s_mac =
      scp03::derive_session_key(keys.mac, scp03::kConstantSessionMac, fob.exchange.host, fob.exchange.card);
  const scp03::Cryptogram cryptogram = scp03::card_cryptogram(s_mac.view(), fob.exchange.host, fob.exchange.card);
  fob.exchange.card_cryptogram.assign(cryptogram.begin(), cryptogram.end());
  ks::testing::ExtraOptions extra;
  extra.key_bundle_type = key_bundle;
  fob.extra = ks::testing::extra_json(fob.exchange, extra);
  fob.uid = ks::from_hex(fob.exchange.uid_text).value_or(Bytes{});
  return fob;
}

std::expected<OpenedContainer, std::string> open_container(ByteView wire, std::string_view public_key_pem,
                                                           const ContainerKey& key) {
  auto container = parse_container(wire);
  if (!container) return std::unexpected("parse: " + container.error());
  // The signature is checked before anything is decrypted, so a container with a bad one never
  // reaches the payload parser.
  if (auto verified = verify_container_signature(*container, public_key_pem); !verified) {
    return std::unexpected("signature: " + verified.error());
  }
  auto plain = decrypt_payload(container->payload, key);
  if (!plain) return std::unexpected("decrypt: " + plain.error());
  auto payload = parse_payload(plain->view());
  if (!payload) return std::unexpected("payload: " + payload.error());
  return OpenedContainer{std::move(*container), std::move(*payload)};
}

std::expected<HttpResponse, std::string> TokenRecorder::send(const HttpRequest& request) {
  auto response = inner_->send(request);
  if (response && request.url == token_url_) {
    const ByteView body = response->body.view();
    // With exceptions turned off, a body that is not JSON gives a discarded value. It is no
    // object, so it is skipped and the response still goes back unchanged.
    const auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_object()) {
      for (const char* name : {"access_token", "refresh_token"}) {
        if (const auto it = json.find(name); it != json.end() && it->is_string()) tokens_->push_back(it->get<std::string>());
      }
    }
  }
  return response;
}

void LiveServer::SetUp() { options_ = ks::testing::server_options(); }

void LiveServer::TearDown() {
  // The pointer is null when a test ends before start() succeeded.
  if (server_) server_->stop();
}

void LiveServer::start() {
  auto started = ks::KeyServer::start(options_);
  if (!started) throw std::runtime_error("key server: " + started.error());
  server_ = std::move(*started);
}

UlvoConfig LiveServer::config() const {
  auto config = parse_ulvo_config(station_config_text(server_->port()));
  if (!config) throw std::runtime_error("station configuration: " + config.error());
  return std::move(*config);
}

UlvoClientSettings LiveServer::settings(std::string_view passphrase) const { return client_settings(config(), passphrase); }

UlvoConnection LiveServer::connect_station(const ConnectOptions& options) {
  auto connection = connect(settings(), options);
  if (!connection) throw std::runtime_error("connect: " + connection.error());
  return std::move(*connection);
}

UlvoConnection LiveServer::connect_with_due_token(const ConnectOptions& options) {
  // The lifetime is saved and put back after the grant, so the token from the later renewal is an
  // ordinary one and does not fall due at once.
  const auto lifetime = server_->behaviour().lifetimes.access;
  behave([](ks::Behaviour& b) { b.lifetimes.access = std::chrono::seconds(0); });
  auto connection = connect_station(options);
  behave([&](ks::Behaviour& b) { b.lifetimes.access = lifetime; });
  return connection;
}

}  // namespace vx::ulvo::live
