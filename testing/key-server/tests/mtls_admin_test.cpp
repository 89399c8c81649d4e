// Who may talk to the server: the handshake refuses clients without the test CA's
// certificate, a client refuses a server from another CA, and the admin endpoints answer
// only certified loopback clients.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server_core.hpp"
#include "support/container_reader.hpp"
#include "support/server_fixture.hpp"

namespace vx::key_server::testing {
namespace {

using nlohmann::json;

using KeyServerMutualTls = ServerTest;

TEST_F(KeyServerMutualTls, ClientsWithoutTheTestCasCertificateAreRefused) {
  start();
  for (const Identity identity : {Identity::kNone, Identity::kOtherCa}) {
    auto client = make_client(server_->port(), identity);
    auto result = post_form(*client, token_path(),
                            {{"grant_type", "password"}, {"client_id", "vx-station"}, {"username", ""}, {"password", ""}});
    EXPECT_FALSE(result) << "identity " << static_cast<int>(identity) << " got HTTP " << result->status;
    auto admin = client->Get((options_.admin_prefix + "/state").c_str());
    EXPECT_FALSE(admin) << "the admin surface needs the client certificate too";
  }
  const RequestLog log = server_->request_log();
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(log.count(Endpoint::kPasswordGrant), 0);
  // The refused handshakes did not harm the server.
  EXPECT_FALSE(password_grant(*client_, *server_).access.empty());
}

TEST_F(KeyServerMutualTls, ClientRefusesAServerWithACertificateFromAnotherCa) {
  options_.server_cert = test_pki().file("other-server.pem");
  options_.server_key = test_pki().file("other-server.key");
  start();
  auto result = client_->Get((options_.admin_prefix + "/state").c_str());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), httplib::Error::SSLServerVerification) << httplib::to_string(result.error());
  EXPECT_TRUE(server_->request_log().lines.empty());
}

TEST_F(KeyServerMutualTls, ClientTrustingAnotherCaRefusesTheServer) {
  start();
  auto client = make_client(server_->port(), Identity::kStation, "other-ca.pem");
  auto result = client->Get((options_.admin_prefix + "/state").c_str());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), httplib::Error::SSLServerVerification);
}

TEST_F(KeyServerMutualTls, StartFailsWithAKeyThatIsNotTheCertificates) {
  options_.server_key = test_pki().file("other-server.key");
  auto started = KeyServer::start(options_);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("server key"), std::string::npos) << started.error();
}

TEST_F(KeyServerMutualTls, StartFailsOnMissingFiles) {
  const std::pair<std::filesystem::path ServerOptions::*, const char*> cases[] = {
      {&ServerOptions::ca_cert, "client CA"},
      {&ServerOptions::server_cert, "server certificate"},
      {&ServerOptions::signing_key, "signing key"},
      {&ServerOptions::fob_ica_cert, "fob-ica"},
  };
  for (const auto& [member, text] : cases) {
    ServerOptions options = server_options();
    options.*member = test_pki().dir / "missing.pem";
    auto started = KeyServer::start(options);
    ASSERT_FALSE(started) << text;
    EXPECT_NE(started.error().find("missing.pem"), std::string::npos) << started.error();
  }
}

TEST_F(KeyServerMutualTls, GeneratesItsContainerMaterialWhenNoneIsGiven) {
  options_.signing_key.clear();
  options_.fob_root_cert.clear();
  options_.fob_ica_cert.clear();
  options_.fob_ica_key.clear();
  start();
  EXPECT_NE(server_->signing_public_key_pem().find("BEGIN PUBLIC KEY"), std::string::npos);
  EXPECT_NE(server_->signing_public_key_pem(), read_text_file(test_pki().file("signing-pub.pem")));
  EXPECT_FALSE(server_->fob_ica_der().empty());
}

using KeyServerAdmin = ServerTest;

TEST_F(KeyServerAdmin, ChangesBehaviourAndReadsTheLog) {
  start();
  auto patched = client_->Post("/_admin/behaviour",
                               R"({"container":{"bad_signature":true},"failures":{"usage":{"status":503}}})",
                               "application/json");
  ASSERT_TRUE(patched);
  ASSERT_EQ(patched->status, 200) << patched->body;
  EXPECT_TRUE(server_->behaviour().container.bad_signature);
  EXPECT_EQ(server_->behaviour().failures.at(Endpoint::kUsage).status, 503);

  auto refused = client_->Post("/_admin/behaviour", R"({"bad_signature":true})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(json::parse(refused->body)["error"], "bad_signature is not a setting");

  password_grant(*client_, *server_);
  auto state = client_->Get("/_admin/state");
  ASSERT_TRUE(state);
  ASSERT_EQ(state->status, 200);
  const json body = json::parse(state->body);
  EXPECT_EQ(body["behaviour"]["container"]["bad_signature"], true);
  EXPECT_EQ(body["log"]["calls"]["password-grant"], 1);
  ASSERT_EQ(body["log"]["lines"].size(), 1u) << "admin calls are not in the client log";

  auto reset = client_->Post("/_admin/reset", "", "application/json");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 200);
  EXPECT_FALSE(server_->behaviour().container.bad_signature);
  EXPECT_TRUE(server_->request_log().lines.empty());
}

TEST_F(KeyServerAdmin, ClockAndRevocation) {
  start();
  const Tokens tokens = password_grant(*client_, *server_);
  auto seeds = [&] { return post_form(*client_, api("/seeds"), {}, tokens.access)->status; };
  EXPECT_EQ(seeds(), 200);
  auto clock = client_->Post("/_admin/clock", R"({"advance_s":301})", "application/json");
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->status, 200);
  EXPECT_EQ(seeds(), 401);
  EXPECT_EQ(client_->Post("/_admin/clock", R"({"advance_s":-1})", "application/json")->status, 400);

  const Tokens fresh = password_grant(*client_, *server_);
  EXPECT_EQ(client_->Post("/_admin/revoke-tokens", "", "application/json")->status, 200);
  EXPECT_EQ(post_form(*client_, api("/seeds"), {}, fresh.access)->status, 401);
  EXPECT_EQ(client_->Get("/_admin/nothing")->status, 405);
  EXPECT_EQ(client_->Post("/_admin/nothing", "", "application/json")->status, 404);
  auto key = client_->Get("/_admin/signing-key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->body, read_text_file(test_pki().file("signing-pub.pem")));
}

TEST_F(KeyServerAdmin, CanBeSwitchedOff) {
  options_.admin = false;
  start();
  EXPECT_EQ(client_->Get("/_admin/state")->status, 404);
}

// The loopback rule, on the request logic itself: over TLS every test client is local.
TEST(KeyServerAdminCore, AnswersLoopbackPeersOnly) {
  ServerOptions options = server_options();
  ServerCore core(options, *SigningKey::load(options.signing_key), *FobPki::generate());
  const std::pair<const char*, int> cases[] = {
      {"127.0.0.1", 200}, {"127.8.9.10", 200}, {"::1", 200}, {"::ffff:127.0.0.1", 200},
      {"10.0.0.5", 403},  {"192.168.1.20", 403}, {"::ffff:10.0.0.5", 403}, {"fe80::1", 403}};
  for (const auto& [address, status] : cases) {
    Incoming request;
    request.method = "GET";
    request.path = "/_admin/state";
    request.remote_addr = address;
    EXPECT_EQ(core.handle(request).status, status) << address;
  }
  EXPECT_EQ(core.request_log().refused_other, 4);
}

}  // namespace
}  // namespace vx::key_server::testing
