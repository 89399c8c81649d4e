// The station's key server client against the local key server over real mutual TLS: a
// server on the shared test PKI (made by make-pki.sh at test time), the station's
// configuration for it, a simulated fob's extra data, and the station's reading of a
// container from the wire to its payload.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/fob_exchange.hpp"
#include "support/test_pki.hpp"
#include "vx/base/bytes.hpp"
#include "vx/key_server/server.hpp"
#include "vx/ulvo/client.hpp"
#include "vx/ulvo/config.hpp"
#include "vx/ulvo/container.hpp"
#include "vx/ulvo/container_key.hpp"
#include "vx/ulvo/payload.hpp"

namespace vx::ulvo::live {

namespace ks = vx::key_server;

inline constexpr std::string_view kPassphrase = ks::testing::kTestPassphrase;
inline constexpr std::string_view kSerial = "VX-04a1b2c3d4e5f6";

[[nodiscard]] std::filesystem::path pki_file(const std::string& name);
[[nodiscard]] std::string read_text(const std::filesystem::path& path);
[[nodiscard]] ByteView bytes_of(std::string_view text);

// The ulvo-config.toml make-pki.sh wrote, pointed at `port` instead of its default one.
[[nodiscard]] std::string station_config_text(std::uint16_t port);

// A fob's INITIALIZE UPDATE exchange as the station sees it: challenges from the seeded
// generator and the card cryptogram computed with the station's own secure channel code
// from the static keys, and the extra data a container request carries for it.
struct SimulatedFob {
  ks::testing::FobExchange exchange;
  std::string extra;
  Bytes uid;
};
[[nodiscard]] SimulatedFob simulated_fob(std::mt19937& rng, const ks::StaticKeys& keys,
                                         const std::string& key_bundle = "dev");

// The station's reading of one container: parse, signature, payload decryption and the
// payload's fields. Errors say which step failed: "parse: ", "signature: ", "decrypt: ",
// "payload: ".
struct OpenedContainer {
  ParsedContainer container;
  ParsedPayload payload;
};
[[nodiscard]] std::expected<OpenedContainer, std::string> open_container(ByteView wire, std::string_view public_key_pem,
                                                                         const ContainerKey& key);

// An HttpClient that passes everything on and keeps every token the identity server
// handed out, so a test knows the values it must never find in a log.
class TokenRecorder final : public HttpClient {
 public:
  TokenRecorder(std::unique_ptr<HttpClient> inner, std::string token_url,
                std::shared_ptr<std::vector<std::string>> tokens)
      : inner_(std::move(inner)), token_url_(std::move(token_url)), tokens_(std::move(tokens)) {}
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override;

 private:
  std::unique_ptr<HttpClient> inner_;
  std::string token_url_;
  std::shared_ptr<std::vector<std::string>> tokens_;
};

// A key server on the test PKI, started per test on an ephemeral port (tests may change
// `options_` first), and the station configured for it.
class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Fails the test (fatally) when the server does not start.
  void start();

  // The configuration file as the operator would pick it, read by the station's loader.
  [[nodiscard]] UlvoConfig config() const;
  [[nodiscard]] UlvoClientSettings settings(std::string_view passphrase = kPassphrase) const;
  // config → settings → HTTPS client → password grant → keeper. Fatal on failure.
  [[nodiscard]] UlvoConnection connect_station(const ConnectOptions& options = {});
  // The same, with a first token the station must renew before its first request: the
  // server answers that one grant with a lifetime of zero.
  [[nodiscard]] UlvoConnection connect_with_due_token(const ConnectOptions& options = {});

  [[nodiscard]] int calls(ks::Endpoint endpoint) const { return server_->request_log().count(endpoint); }
  void behave(const std::function<void(ks::Behaviour&)>& change) { server_->update_behaviour(change); }

  ks::ServerOptions options_;
  std::unique_ptr<ks::KeyServer> server_;
};

}  // namespace vx::ulvo::live
