// Connecting the station to the local key server over mutual TLS: the configuration file
// make-pki.sh writes and the sample in data/ as the station reads them, the passphrase of
// the encrypted client key, and the peers each side refuses.
#include <gtest/gtest.h>

#include "live_support_test.hpp"
#include "test_support.hpp"
#include "vx/base/hex.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "vx/ulvo/api.hpp"
#include "vx/ulvo/curl_client.hpp"

namespace vx::ulvo::live {
namespace {

using ks::Endpoint;

using LiveConnect = LiveServer;

// start() has to come first, because config() reads the server's ephemeral port to rewrite the
// URLs of the script's file. The settings can then be compared with the URLs the running server
// reports for itself.
TEST_F(LiveConnect, ConfigurationFromThePkiScriptReachesBothServers) {
  start();
  const UlvoConfig cfg = config();
  const UlvoClientSettings s = client_settings(cfg, kPassphrase);
  EXPECT_EQ(s.token_url, server_->token_url());
  EXPECT_EQ(s.base_url, server_->api_base_url());
  EXPECT_EQ(s.client_id, options_.client_id);
  EXPECT_EQ(cfg.ulvo.container_type_id, options_.container_type_id);
  // Both sides feed this prefix into the container key. A difference here would otherwise show up
  // much later, as a payload that does not open. Hex makes a mismatch readable in the failure
  // message.
  const ks::SeedPrefix prefix = options_.seed_prefix;
  EXPECT_EQ(hex::encode(cfg.seed_derivation_prefix.view()), hex::encode(prefix)) << "the shared prefix differs";
  EXPECT_EQ(read_text(cfg.signing_pubkey_path), server_->signing_public_key_pem());

  // connect() already performs the password grant, and the seed request reuses its token. That is
  // why the log must show exactly one grant and one seed call, with nothing refused.
  auto connection = connect(s);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  const auto seed = request_seed(*connection->client());
  ASSERT_TRUE(seed.has_value()) << seed.error();
  EXPECT_FALSE(seed->seed_uuid.empty());
  const ks::RequestLog log = server_->request_log();
  EXPECT_EQ(log.count(Endpoint::kPasswordGrant), 1);
  EXPECT_EQ(log.count(Endpoint::kSeeds), 1);
  EXPECT_TRUE(log.refused_token.empty());
  EXPECT_EQ(log.refused_other, 0);
}

// The sample the station finds in data/ describes the demo server: what make-pki.sh writes
// for its folder, relative to the repository root, on the default port.
TEST(SampleConfiguration, MatchesWhatThePkiScriptWritesForTheDemoFolder) {
  const auto sample = load_ulvo_config(std::filesystem::path(VX_WORKSPACE_DATA_DIR) / "ulvo-config.toml");
  ASSERT_TRUE(sample.has_value()) << sample.error();
  // The file is parsed as the script wrote it, without station_config_text(), so its URLs still
  // carry the default port and can be compared directly with the sample's.
  const auto made = parse_ulvo_config(read_text(pki_file("ulvo-config.toml")));
  ASSERT_TRUE(made.has_value()) << made.error();

  const std::filesystem::path demo = "build/demo-data/key-server";
  const struct {
    const char* key;
    std::string sample;
    std::string made;
  } paths[] = {
      {"ca_certificate_path", sample->ca_certificate_path, made->ca_certificate_path},
      {"client_certificate_path", sample->client_certificate_path, made->client_certificate_path},
      {"client_key_path", sample->client_key_path, made->client_key_path},
      {"signing_pubkey_path", sample->signing_pubkey_path, made->signing_pubkey_path},
  };
  for (const auto& p : paths) {
    // The script's folder differs between the test PKI and the demo, so just the file name is
    // taken from its path. A generated path ending in ca.pem, for example, must appear in the
    // sample as build/demo-data/key-server/ca.pem.
    EXPECT_EQ(std::filesystem::path(p.sample), demo / std::filesystem::path(p.made).filename()) << p.key;
  }
  EXPECT_EQ(sample->iam_base_url, made->iam_base_url);
  EXPECT_EQ(sample->iam_client_id, made->iam_client_id);
  EXPECT_EQ(sample->iam_realm, made->iam_realm);
  EXPECT_EQ(sample->http_timeout_ms, made->http_timeout_ms);
  EXPECT_EQ(sample->accept_invalid_certs, made->accept_invalid_certs);
  // The sample is held against the server's built-in default, not against the generated file, so a
  // demo server started with defaults derives the same container keys as the station.
  EXPECT_EQ(hex::encode(sample->seed_derivation_prefix.view()), hex::encode(ks::default_seed_prefix()));
  EXPECT_EQ(sample->ulvo.url, made->ulvo.url);
  EXPECT_EQ(sample->ulvo.station_id, made->ulvo.station_id);
  EXPECT_EQ(sample->ulvo.container_type_id, made->ulvo.container_type_id);
  EXPECT_EQ(sample->ulvo.key_bundle_type, made->ulvo.key_bundle_type);
}

// The passphrase is needed while the HTTPS client is being built, before any request. A failure
// must therefore leave the server's grant count untouched.
TEST_F(LiveConnect, EncryptedClientKeyOpensOnlyWithItsPassphrase) {
  start();
  const struct {
    const char* name;
    std::string passphrase;
    std::string error;  // empty: connects
  } cases[] = {
      {"right passphrase", std::string(kPassphrase), ""},
      {"wrong passphrase", "not-the-passphrase", "decrypt private key: "},
      {"no passphrase", "", "private key is encrypted but no passphrase provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server and its log keeps growing, so the count is compared with its
    // value before the case. It goes from 0 to 1 for the right passphrase and stays at 1 for the
    // other two.
    const int grants_before = calls(Endpoint::kPasswordGrant);
    auto connection = connect(settings(c.passphrase));
    if (c.error.empty()) {
      ASSERT_TRUE(connection.has_value()) << connection.error();
      EXPECT_EQ(calls(Endpoint::kPasswordGrant), grants_before + 1);
    } else {
      ASSERT_FALSE(connection.has_value());
      // A prefix match leaves the detail after "decrypt private key: " open, while still telling a
      // wrong passphrase from a missing one.
      EXPECT_TRUE(connection.error().starts_with(c.error)) << connection.error();
      EXPECT_EQ(calls(Endpoint::kPasswordGrant), grants_before) << "nothing is sent without the identity";
    }
  }
}

TEST_F(LiveConnect, RequestsWithoutALoginSendNothing) {
  start();
  // The client is assembled by hand because connect() would log in. This one has a working TLS
  // identity and the right endpoints, but no token.
  auto http = build_http_client(settings());
  ASSERT_TRUE(http.has_value()) << http.error().text;
  const UlvoClientSettings s = settings();
  UlvoClient client(ClientEndpoints{s.base_url, s.token_url, s.client_id}, std::move(*http));

  const auto seed = request_seed(client);
  // The seed, container and extra data values are placeholders. The call is turned down before
  // they could reach the server.
  const auto container = generate_container(client, "0x0900", "seed", std::string(kSerial), "{}");
  const auto usage = report_usage(client, "container", std::string(kSerial));
  ASSERT_FALSE(seed.has_value());
  ASSERT_FALSE(container.has_value());
  ASSERT_FALSE(usage.has_value());
  for (const std::string& error : {seed.error(), container.error(), usage.error()}) EXPECT_EQ(error, "not authenticated");
  // An empty log proves that the three errors arose in the station and are not answers from the
  // server.
  EXPECT_TRUE(server_->request_log().lines.empty());
}

// Station identities the server's CA did not issue: the handshake fails, no endpoint is
// reached. (The server's refusal of a client without any certificate is the server's own
// test; the station cannot be configured without one.)
TEST_F(LiveConnect, ServerRefusesStationIdentitiesItsCaDidNotIssue) {
  start();
  // The cases below hold paths into this folder, not file contents, so it must stay in scope until
  // the loop has finished.
  const fixtures::TempDir dir("vx-ulvo-live-identity");
  auto own_key = test::generate_p256();
  auto self_signed = test::make_certificate(own_key.get(), "vx-station TPS-01");
  test::write_file(dir.path() / "self.pem", test::certificate_pem(self_signed.get()));
  test::write_file(dir.path() / "self.key", test::private_key_pem(own_key.get(), test::KeyFile::Plain));

  const struct {
    const char* name;
    std::filesystem::path cert;
    std::filesystem::path key;
  } cases[] = {
      {"client certificate from another CA", pki_file("other-client.pem"), pki_file("other-client.key")},
      {"self-signed client certificate", dir.path() / "self.pem", dir.path() / "self.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh settings for each case keep the CA, URLs and passphrase valid, so the certificate and
    // key are the one thing that differs from a connection that works.
    UlvoClientSettings s = settings();
    s.client_certificate_path = c.cert.string();
    s.client_key_path = c.key.string();
    const auto connection = connect(s);
    ASSERT_FALSE(connection.has_value());
    // The password grant is the first request on the connection, so a failed handshake surfaces as
    // an IAM error.
    EXPECT_TRUE(connection.error().starts_with("IAM request failed: ")) << connection.error();
  }
  // This has to be checked before the station connects with its own identity below, since that
  // grant adds to the log.
  EXPECT_TRUE(server_->request_log().lines.empty()) << "a refused handshake reaches no endpoint";

  // The same server takes the station's own identity.
  EXPECT_NO_THROW((void)connect_station());
}

TEST_F(LiveConnect, StationRefusesAServerItsCaDidNotIssueUnlessValidationIsOff) {
  // The options are read when the server starts, so the foreign certificate and its key must be
  // set before start().
  options_.server_cert = pki_file("other-server.pem");
  options_.server_key = pki_file("other-server.key");
  start();
  const auto refused = connect(settings());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("IAM request failed: ")) << refused.error();
  // The same error prefix would also cover an unreachable server. Looking for "certificate" ties
  // the refusal to validation.
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  EXPECT_TRUE(server_->request_log().lines.empty());

  // The capture has to exist before the second connect(), which is when the warning is logged.
  test::LogCapture logs;
  UlvoClientSettings unchecked = settings();
  unchecked.accept_invalid_certs = true;
  const auto accepted = connect(unchecked);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_TRUE(logs.contains(
      "TLS: server certificate validation is DISABLED (accept_invalid_certs=true) — dev configuration only"));
  // The count covers both attempts: the refused one sent no grant, so the single entry belongs to
  // the unchecked connection.
  EXPECT_EQ(calls(Endpoint::kPasswordGrant), 1);
}

}  // namespace
}  // namespace vx::ulvo::live
