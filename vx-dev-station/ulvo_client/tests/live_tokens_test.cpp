// The station's tokens against the local identity server: renewal of a due token by the
// refresh grant and its fallbacks to the password grant, a refresh answer without a new
// refresh token, and the keeper thread following the server's refresh-token rotation.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "live_support_test.hpp"
#include "test_support.hpp"
#include "vx/ulvo/api.hpp"

namespace vx::ulvo::live {
namespace {

using ks::Endpoint;

using LiveTokens = LiveServer;

// Every case connects with a token that is due at once; the seed request then renews it.
// The server refusing no token proves the request went out with the renewed one.
TEST_F(LiveTokens, ADueTokenIsRenewedBeforeTheRequest) {
  struct Case {
    const char* name;
    std::function<void(ks::Behaviour&)> before_connect;
    std::function<void(ks::KeyServer&)> before_request;
    int password_grants;  // the connect's included
    int refresh_grants;
    std::optional<int> refused_refresh;  // the status in the WARN line of a refused refresh
  };
  const auto nothing = [](auto&) {};
  const Case cases[] = {
      {"refresh grant", nothing, nothing, 1, 1, std::nullopt},
      {"refresh refused with 401: password grant", nothing,
       [](ks::KeyServer& s) {
         s.update_behaviour([](ks::Behaviour& b) { b.failures[Endpoint::kRefreshGrant] = {401, "refused", 1}; });
       },
       2, 1, 401},
      {"refresh token lapsed while idle: password grant", nothing,
       [](ks::KeyServer& s) { s.advance_clock(s.behaviour().lifetimes.refresh + std::chrono::seconds(1)); }, 2, 1,
       400},
      {"no refresh token issued: password grant", [](ks::Behaviour& b) { b.issue_refresh_tokens = false; }, nothing, 2,
       0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    behave(c.before_connect);
    auto connection = connect_with_due_token();
    c.before_request(*server_);
    test::LogCapture logs;

    const auto seed = request_seed(*connection.client());
    ASSERT_TRUE(seed.has_value()) << seed.error();
    const ks::RequestLog log = server_->request_log();
    EXPECT_EQ(log.count(Endpoint::kPasswordGrant), c.password_grants);
    EXPECT_EQ(log.count(Endpoint::kRefreshGrant), c.refresh_grants);
    EXPECT_EQ(log.count(Endpoint::kSeeds), 1);
    EXPECT_TRUE(log.refused_token.empty()) << "the seed request went out with the stale token";
    const auto warnings = logs.messages(log::Level::Warn);
    if (c.refused_refresh) {
      EXPECT_EQ(warnings, std::vector<std::string>{"token refresh failed (HTTP " + std::to_string(*c.refused_refresh) +
                                                   "), re-authenticating"});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    connection.release();
    server_->stop();
  }
}

// The server keeps a refresh token valid when its answer names no successor; the station
// must keep using it. Had it dropped the token, the next renewal would be a password grant;
// had it sent anything else, the server would refuse it.
TEST_F(LiveTokens, ARefreshAnswerWithoutARefreshTokenKeepsTheOldOne) {
  start();
  behave([](ks::Behaviour& b) { b.refresh_omits_refresh_token = true; });
  auto connection = connect_with_due_token();
  ASSERT_TRUE(request_seed(*connection.client()).has_value());
  ASSERT_EQ(calls(Endpoint::kRefreshGrant), 1);

  behave([](ks::Behaviour& b) { b.refresh_omits_refresh_token = false; });
  test::LogCapture logs;
  {
    auto locked = connection.client()->lock();
    ASSERT_TRUE(locked.has_value()) << locked.error();
    ASSERT_TRUE(locked->has_refresh_token());
    const auto renewed = locked->refresh();
    ASSERT_TRUE(renewed.has_value()) << renewed.error();
  }
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty()) << "the kept refresh token was refused";
  EXPECT_EQ(calls(Endpoint::kRefreshGrant), 2);
  EXPECT_EQ(calls(Endpoint::kPasswordGrant), 1);
  ASSERT_TRUE(request_seed(*connection.client()).has_value());
  EXPECT_TRUE(server_->request_log().refused_token.empty());
}

// Tokens that are due at once keep the keeper renewing round after round. The server
// rotates refresh tokens, so each round succeeds only with the token the previous answer
// carried; a stale one would be refused and end in a password grant.
TEST_F(LiveTokens, KeeperFollowsTheRotationAndStopsWithItsHandle) {
  start();
  behave([](ks::Behaviour& b) { b.lifetimes.access = std::chrono::seconds(0); });
  test::LogCapture logs;
  auto connection = connect_station(ConnectOptions{std::chrono::milliseconds(5)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (calls(Endpoint::kRefreshGrant) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(calls(Endpoint::kRefreshGrant), 3) << "the keeper did not renew (liveness bound)";

  // A running job keeps its share; releasing the handle ends the keeper.
  const std::shared_ptr<UlvoClient> job = connection.client();
  const std::weak_ptr<UlvoClient> watched = job;
  connection.release();
  while (watched.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(watched.use_count(), 1) << "the keeper still holds a share (liveness bound)";
  EXPECT_EQ(calls(Endpoint::kPasswordGrant), 1);
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());

  const int renewals = calls(Endpoint::kRefreshGrant);
  behave([](ks::Behaviour& b) { b.lifetimes.access = std::chrono::seconds(300); });
  const auto seed = request_seed(*job);
  ASSERT_TRUE(seed.has_value()) << seed.error();
  EXPECT_EQ(calls(Endpoint::kRefreshGrant), renewals + 1) << "only the job's own renewal";
  EXPECT_TRUE(server_->request_log().refused_token.empty());
}

}  // namespace
}  // namespace vx::ulvo::live
