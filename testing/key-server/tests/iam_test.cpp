// The identity server's token endpoint over mutual TLS.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/server_fixture.hpp"

namespace vx::key_server::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class KeyServerIam : public ServerTest {
 protected:
  // Posts a form to the token endpoint and checks the status. Without an answer it returns a null
  // value, and a body that is not JSON gives a discarded value instead of throwing.
  json grant(const Fields& fields, int expected_status) {
    auto result = post_form(*client_, token_path(), fields);
    EXPECT_TRUE(result) << httplib::to_string(result.error());
    if (!result) return json();
    EXPECT_EQ(result->status, expected_status) << result->body;
    return json::parse(result->body, nullptr, false);
  }
  json refresh(const std::string& refresh_token, int expected_status) {
    return grant({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", "vx-station"}},
                 expected_status);
  }
  // Tries an access token on a protected endpoint and returns the HTTP status, or 0 if no answer
  // came. Each call is a real seed request and shows up in the server's request log.
  int seeds_status(const std::string& access_token) {
    auto result = post_form(*client_, api("/seeds"), {}, access_token);
    return result ? result->status : 0;
  }
  // The empty name and password are accepted as long as a test leaves the username and password
  // options alone. Once those are set, the same fields are refused, as one of the cases below
  // shows.
  static Fields password_fields() {
    return {{"grant_type", "password"}, {"client_id", "vx-station"}, {"username", ""}, {"password", ""}};
  }
};

TEST_F(KeyServerIam, PasswordGrantIssuesBothTokensWithTheirLifetimes) {
  // The access token lifetime comes first, then that of the refresh token. Settings in options_
  // are made before start(); later changes go through update_behaviour.
  options_.behaviour.lifetimes = {120s, 600s};
  start();
  const json body = grant(password_fields(), 200);
  EXPECT_TRUE(body["access_token"].is_string());
  EXPECT_TRUE(body["refresh_token"].is_string());
  EXPECT_EQ(body["expires_in"], 120);
  EXPECT_EQ(body["refresh_expires_in"], 600);
  EXPECT_EQ(body["token_type"], "Bearer");
  EXPECT_EQ(seeds_status(body["access_token"]), 200);
  EXPECT_EQ(server_->request_log().count(Endpoint::kPasswordGrant), 1);
}

TEST_F(KeyServerIam, RefusesWhatTheConfigurationDoesNotAllow) {
  options_.username = "operator";
  options_.password = "pw";
  start();
  struct Case {
    Fields fields;
    int status;
    const char* error;
  };
  // An unknown or absent client_id gives invalid_client even with the right password, and the
  // password comparison is case-sensitive. A bad password and a bad refresh token share the error
  // invalid_grant but differ in status, 401 against 400. A repeated parameter is an
  // invalid_request, while an absent grant_type counts as unsupported.
  const Case cases[] = {
      {{{"grant_type", "password"}, {"client_id", "vx-station"}, {"username", "operator"}, {"password", "pw"}}, 200,
       nullptr},
      {{{"grant_type", "password"}, {"client_id", "other"}, {"username", "operator"}, {"password", "pw"}}, 401,
       "invalid_client"},
      {{{"grant_type", "password"}, {"username", "operator"}, {"password", "pw"}}, 401, "invalid_client"},
      {{{"grant_type", "password"}, {"client_id", "vx-station"}, {"username", "operator"}, {"password", "PW"}}, 401,
       "invalid_grant"},
      {{{"grant_type", "password"}, {"client_id", "vx-station"}, {"username", ""}, {"password", ""}}, 401,
       "invalid_grant"},
      {{{"grant_type", "password"}, {"client_id", "vx-station"}, {"password", "pw"}}, 401, "invalid_grant"},
      {{{"grant_type", "client_credentials"}, {"client_id", "vx-station"}}, 400, "unsupported_grant_type"},
      {{{"client_id", "vx-station"}}, 400, "unsupported_grant_type"},
      {{{"grant_type", "password"}, {"grant_type", "password"}}, 400, "invalid_request"},
      {{{"grant_type", "refresh_token"}, {"client_id", "vx-station"}, {"refresh_token", "made-up"}}, 400,
       "invalid_grant"},
      {{{"grant_type", "refresh_token"}, {"client_id", "vx-station"}}, 400, "invalid_grant"},
  };
  for (const auto& c : cases) {
    const json body = grant(c.fields, c.status);
    if (c.error != nullptr) {
      EXPECT_EQ(body["error"], c.error) << form_body(c.fields);
      // A refusal must not carry a token next to its error.
      EXPECT_FALSE(body.contains("access_token"));
    } else {
      EXPECT_TRUE(body.contains("access_token"));
    }
  }
}

// The same grant type sent as JSON is refused with 400. The realm is part of the path, so a
// well-formed form sent to another realm finds no endpoint and gets 404.
TEST_F(KeyServerIam, TokenEndpointWantsAFormBody) {
  start();
  auto result = client_->Post(token_path().c_str(), R"({"grant_type":"password"})", "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 400);
  auto other_realm = post_form(*client_, "/auth/realms/elsewhere/protocol/openid-connect/token", password_fields());
  ASSERT_TRUE(other_realm);
  EXPECT_EQ(other_realm->status, 404);
}

// Each successful refresh here hands out a new pair and spends the refresh token it was given.
// Access tokens are not tied to that: the first one still works after the rotation.
TEST_F(KeyServerIam, RefreshRotatesTheRefreshToken) {
  start();
  const json first = grant(password_fields(), 200);
  const json second = refresh(first["refresh_token"], 200);
  ASSERT_TRUE(second["refresh_token"].is_string());
  EXPECT_NE(second["refresh_token"], first["refresh_token"]);
  EXPECT_NE(second["access_token"], first["access_token"]);
  EXPECT_EQ(refresh(first["refresh_token"], 400)["error"], "invalid_grant") << "a used refresh token is spent";
  EXPECT_EQ(refresh(second["refresh_token"], 200)["token_type"], "Bearer");
  EXPECT_EQ(seeds_status(second["access_token"]), 200);
  EXPECT_EQ(seeds_status(first["access_token"]), 200) << "earlier access tokens live out their lifetime";
  const RequestLog log = server_->request_log();
  // Refused attempts count as well: two successful refreshes and the one with the spent token make
  // 3.
  EXPECT_EQ(log.count(Endpoint::kRefreshGrant), 3);
  EXPECT_EQ(log.count(Endpoint::kPasswordGrant), 1);
}

// If the answer brings no replacement, the client has only its old refresh token, so the server
// must not spend it. The last line uses it a second time to prove that.
TEST_F(KeyServerIam, RefreshAnswerWithoutRefreshTokenKeepsTheOldOneValid) {
  start();
  const json first = grant(password_fields(), 200);
  server_->update_behaviour([](Behaviour& b) { b.refresh_omits_refresh_token = true; });
  const json second = refresh(first["refresh_token"], 200);
  EXPECT_TRUE(second["access_token"].is_string());
  EXPECT_FALSE(second.contains("refresh_token"));
  EXPECT_TRUE(refresh(first["refresh_token"], 200)["access_token"].is_string());
}

// Leaving out the access token drops the refresh token from the answer too. The access token from
// the password grant is unaffected and still opens the seeds endpoint.
TEST_F(KeyServerIam, RefreshAnswerWithoutAccessToken) {
  start();
  const json first = grant(password_fields(), 200);
  server_->update_behaviour([](Behaviour& b) { b.refresh_omits_access_token = true; });
  const json second = refresh(first["refresh_token"], 200);
  EXPECT_FALSE(second.contains("access_token"));
  EXPECT_FALSE(second.contains("refresh_token"));
  EXPECT_EQ(seeds_status(first["access_token"]), 200);
}

// The fields must be absent altogether, not null or empty, which is why contains() is checked.
TEST_F(KeyServerIam, WithoutRefreshTokensOrExpiresIn) {
  options_.behaviour.issue_refresh_tokens = false;
  options_.behaviour.omit_expires_in = true;
  start();
  const json body = grant(password_fields(), 200);
  EXPECT_TRUE(body["access_token"].is_string());
  EXPECT_FALSE(body.contains("refresh_token"));
  EXPECT_FALSE(body.contains("expires_in"));
}

TEST_F(KeyServerIam, RefreshCanBeRefusedWith401WhilePasswordGrantsStillWork) {
  // The failure is injected for the refresh endpoint alone, so password grants go on working. It
  // stays in force for both refreshes in the loop, until failures is cleared.
  options_.behaviour.failures[Endpoint::kRefreshGrant] = {401, R"({"error":"invalid_grant"})", -1};
  start();
  const json first = grant(password_fields(), 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(refresh(first["refresh_token"], 401)["error"], "invalid_grant");
  EXPECT_TRUE(grant(password_fields(), 200)["access_token"].is_string());
  server_->update_behaviour([](Behaviour& b) { b.failures.clear(); });
  EXPECT_TRUE(refresh(first["refresh_token"], 200)["access_token"].is_string())
      << "the injected answers did not spend the refresh token";
}

// Moves the server's clock instead of sleeping. An access token of 60 seconds works at 59 and is
// refused at exactly 60, so the end of the lifetime is exclusive.
TEST_F(KeyServerIam, TokensExpireOnTheServersClock) {
  options_.behaviour.lifetimes = {60s, 300s};
  start();
  const json first = grant(password_fields(), 200);
  server_->advance_clock(59s);
  EXPECT_EQ(seeds_status(first["access_token"]), 200);
  server_->advance_clock(1s);
  EXPECT_EQ(seeds_status(first["access_token"]), 401);
  const json second = refresh(first["refresh_token"], 200);
  EXPECT_EQ(seeds_status(second["access_token"]), 200);
  // The second refresh token was issued at 60 seconds and lasts 300, so this step lands exactly on
  // its end at 360.
  server_->advance_clock(300s);
  EXPECT_EQ(refresh(second["refresh_token"], 400)["error"], "invalid_grant");
  const RequestLog log = server_->request_log();
  // Only the seed request at 60 seconds counts here; the refused refresh went to a different
  // endpoint.
  EXPECT_EQ(log.refused_token.at(Endpoint::kSeeds), 1);
}

// Revoking ends both tokens before their lifetimes are over. The client sees the same answers as
// for expired tokens: 401 at the seeds endpoint and 400 invalid_grant for the refresh.
TEST_F(KeyServerIam, RevokedTokensAreRefused) {
  start();
  const json first = grant(password_fields(), 200);
  server_->revoke_tokens();
  EXPECT_EQ(seeds_status(first["access_token"]), 401);
  EXPECT_EQ(refresh(first["refresh_token"], 400)["error"], "invalid_grant");
}

}  // namespace
}  // namespace vx::key_server::testing
