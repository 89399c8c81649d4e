// Tokens: the password and refresh grants, the fresh-token entry of every request, the
// keeper thread and the connection handle, over a scripted HTTP client. Clients made here
// read a clock that moves only when the test moves it.
#include "vx/ulvo/client.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "manual_clock.hpp"
#include "scripted_http.hpp"
#include "test_support.hpp"
#include "vx/ulvo/api.hpp"

namespace vx::ulvo {
namespace {

using test::answer;
using test::Script;
using test::SentRequest;
using test::token_answer;

const ClientEndpoints kClientEndpoints{"https://ulvo.test/api", "https://iam.test/realms/f/protocol/openid-connect/token",
                                 "station-client"};

// The exact form of a password grant. Username and password are present but empty, and since whole
// maps are compared, a missing, extra or changed field fails the test.
std::map<std::string, std::string> password_form() {
  return {{"grant_type", "password"}, {"client_id", "station-client"}, {"username", ""}, {"password", ""}};
}

// The exact form of a refresh grant. It has no username or password, which is how the tests tell a
// renewal by refresh token from a fallback to the password grant.
std::map<std::string, std::string> refresh_form(const std::string& token) {
  return {{"grant_type", "refresh_token"}, {"refresh_token", token}, {"client_id", "station-client"}};
}

// The script is shared between the fixture and the HTTP client handed to the code under test. A
// test can therefore queue answers and read the sent requests after the client has taken ownership
// of its HTTP object.
class Tokens : public ::testing::Test {
 protected:
  // The new client holds no token until `authenticate` runs. It takes the script that `script_`
  // points to at this moment, so a test that wants a fresh script must replace `script_` first.
  std::shared_ptr<UlvoClient> make_client() {
    return std::make_shared<UlvoClient>(kClientEndpoints, std::make_unique<test::ScriptedHttp>(script_),
                                        clock_.source());
  }
  // `connect` performs the password grant itself, so its answer must be queued, or a fallback set,
  // before this is called. The helper returns a value and cannot use the ASSERT macros, so a
  // failed login is thrown and ends the test. The fixture's clock is used only if the test passes
  // it in `options`.
  UlvoConnection connected(const ConnectOptions& options = {}) {
    auto connection = connect(std::make_unique<test::ScriptedHttp>(script_), kClientEndpoints, options);
    if (!connection) throw std::runtime_error(connection.error());
    return std::move(*connection);
  }
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  test::ManualClock clock_;
};

TEST_F(Tokens, PasswordGrantStoresBothTokensAndTheExpiry) {
  auto client = make_client();
  script_->push(token_answer("access-1", "refresh-1", 60));
  auto locked = client->lock();
  ASSERT_TRUE(locked.has_value());
  // Locking works before any login: the handle exists, but it reports that there is no token yet.
  EXPECT_FALSE(locked->authenticated());
  ASSERT_TRUE(locked->authenticate().has_value());
  EXPECT_EQ(locked->access_token(), "access-1");
  EXPECT_TRUE(locked->has_refresh_token());
  // The expiry is an absolute time, the clock at the grant plus the lifetime in the answer. The
  // manual clock has not moved in between, so the comparison can be exact.
  EXPECT_EQ(locked->expires_at(), clock_.now() + std::chrono::seconds(60));

  const auto sent = script_->sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].url, kClientEndpoints.token_url);
  EXPECT_EQ(sent[0].method, HttpMethod::Post);
  EXPECT_EQ(sent[0].form(), password_form());
}

// Here -1 makes the helper leave the lifetime out; a negative number really sent would be refused,
// as the -5 case in `PasswordGrantFailures` shows. An empty refresh token likewise counts as none.
TEST_F(Tokens, MissingLifetimeMeansThreeHundredSeconds) {
  auto client = make_client();
  script_->push(token_answer("access-1", "", -1));
  auto locked = client->lock();
  ASSERT_TRUE(locked->authenticate().has_value());
  EXPECT_EQ(locked->expires_at(), clock_.now() + std::chrono::seconds(300));
  EXPECT_FALSE(locked->has_refresh_token());
}

// The cases follow the stages of a grant: no answer, a status other than success, unreadable JSON,
// wrong types, and finally a readable answer without a token. A redirect is a failure too, and a
// null token counts as absent, not as a wrong type. Byte positions count from 1: "not json" fails
// at byte 2, where `null` would need a `u`, and the cut-off token text is 29 bytes long, so its
// error names byte 30.
TEST_F(Tokens, PasswordGrantFailures) {
  const struct {
    test::Canned reply;
    std::string error;
  } cases[] = {
      {test::no_answer("Failed to connect"), "IAM request failed: Failed to connect"},
      {answer(401, R"({"error":"unauthorized_client"})"), R"(IAM auth failed (HTTP 401): {"error":"unauthorized_client"})"},
      {answer(302, ""), "IAM auth failed (HTTP 302): "},
      {answer(200, "not json"), "IAM response parse: invalid JSON at byte 2"},
      // Cut off inside a token: the error gives the place, never the characters read.
      {answer(200, R"({"access_token":"CANARY-TOKEN)"), "IAM response parse: invalid JSON at byte 30"},
      {answer(200, "[]"), "IAM response parse: expected a JSON object"},
      {answer(200, R"({"access_token":7})"), "IAM response parse: `access_token` must be a string"},
      {answer(200, R"({"access_token":"a","expires_in":-5})"),
       "IAM response parse: `expires_in` must be a non-negative integer"},
      {answer(200, R"({"access_token":"a","expires_in":1.5})"),
       "IAM response parse: `expires_in` must be a non-negative integer"},
      {answer(200, R"({"error":"invalid_grant"})"), "IAM returned no access_token: invalid_grant"},
      {answer(200, R"({"access_token":null})"), "IAM returned no access_token: "},
  };
  for (const auto& c : cases) {
    // A new client per case keeps `authenticated()` from reflecting an earlier one. The script is
    // shared by the cases, which works because each queues one answer and its login uses it up.
    auto client = make_client();
    script_->push(c.reply);
    auto locked = client->lock();
    const auto result = locked->authenticate();
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(locked->authenticated()) << c.error;
  }
}

// What a failed refresh leads to depends on how it fails. A refusal by HTTP status falls back to
// the password grant, while a missing or unreadable answer is returned as an error with no second
// attempt and the old tokens kept. A 200 without an access token counts as success but changes
// nothing, and even the refresh token it carries is ignored.
TEST_F(Tokens, RefreshGrantRules) {
  struct Case {
    const char* name;
    test::Canned refresh_reply;
    std::vector<test::Canned> then;  // further answers (a password grant)
    bool ok;
    std::string error;
    const char* access_after;
    const char* refresh_after;  // the refresh token the next refresh sends
    bool password_grant_sent;
  };
  const Case cases[] = {
      {"new pair", token_answer("access-2", "refresh-2", 60), {}, true, "", "access-2", "refresh-2", false},
      {"new access keeps the old refresh token", token_answer("access-2", "", 60), {}, true, "", "access-2", "refresh-1",
       false},
      {"no access token changes nothing", answer(200, R"({"refresh_token":"refresh-9"})"), {}, true, "", "access-1",
       "refresh-1", false},
      {"refused: password grant", answer(401, "expired"), {token_answer("access-3", "refresh-3", 60)}, true, "",
       "access-3", "refresh-3", true},
      {"refused, password grant fails", answer(400, "bad"), {answer(401, "no")}, false, "IAM auth failed (HTTP 401): no",
       "access-1", "refresh-1", true},
      {"no answer", test::no_answer("timeout"), {}, false, "IAM refresh failed: timeout", "access-1",
       "refresh-1", false},
      {"unreadable answer", answer(200, "{"), {}, false, "IAM refresh parse: invalid JSON at byte 2", "access-1",
       "refresh-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script makes the request indexes start at zero in each case: 0 is the login, 1 the
    // refresh, 2 the password grant if there is one. It has to be set before `make_client`, which
    // passes the current script on.
    script_ = std::make_shared<Script>();
    test::LogCapture logs;
    auto client = make_client();
    script_->push(token_answer("access-1", "refresh-1", 60));
    auto locked = client->lock();
    ASSERT_TRUE(locked->authenticate().has_value());
    const auto expiry = locked->expires_at();
    script_->push(c.refresh_reply);
    // The follow-up answers are queued behind the refresh answer because the fallback happens
    // inside the same `refresh()` call, leaving no point at which the test could add them.
    for (const auto& reply : c.then) script_->push(reply);

    const auto result = locked->refresh();
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
    EXPECT_EQ(locked->access_token(), c.access_after);
    const auto sent = script_->sent();
    ASSERT_GE(sent.size(), 2U);
    EXPECT_EQ(sent[1].form(), refresh_form("refresh-1"));
    EXPECT_EQ(sent.size() == 3 && sent[2].form() == password_form(), c.password_grant_sent);
    // The warning belongs to the fallback alone, so its presence must match the password grant.
    // For the 401 case the text is "token refresh failed (HTTP 401), re-authenticating".
    EXPECT_EQ(logs.contains("token refresh failed (HTTP " + std::to_string(c.refresh_reply.status) +
                            "), re-authenticating"),
              c.password_grant_sent);
    // Cases that keep the old access token must keep its expiry as well, since the two describe
    // the same grant.
    if (std::string(c.access_after) == "access-1") {
      EXPECT_EQ(locked->expires_at(), expiry) << "expiry untouched";
    }

    // The refresh token in use shows in the next refresh.
    script_->push(token_answer("access-x", "", 60));
    // The handle tells whether there is a refresh token but the test does not read its value
    // there, so one more refresh is made and its form inspected. This relies on the case having
    // used up its own answers, so that the one just queued is next.
    ASSERT_TRUE(locked->refresh().has_value());
    EXPECT_EQ(script_->sent().back().form(), refresh_form(c.refresh_after));
  }
}

// With no refresh token held, `refresh()` goes straight to the password grant. None of the three
// answers brings one, so the second renewal behaves like the first.
TEST_F(Tokens, WithoutARefreshTokenEveryRenewalIsAPasswordGrant) {
  auto client = make_client();
  script_->push(token_answer("access-1", "", 60));
  script_->push(token_answer("access-2", "", 60));
  script_->push(token_answer("access-3", "", 60));
  auto locked = client->lock();
  ASSERT_TRUE(locked->authenticate().has_value());
  ASSERT_TRUE(locked->refresh().has_value());
  ASSERT_TRUE(locked->refresh().has_value());
  EXPECT_EQ(locked->access_token(), "access-3");
  for (const auto& sent : script_->sent()) EXPECT_EQ(sent.form(), password_form());
}

// A client that has never logged in is not logged in on the quiet by a request. Both calls fail
// before anything is sent, which the zero count confirms for token requests as well as API
// requests.
TEST_F(Tokens, RequestsNeedATokenAndSendNothingWithout) {
  auto client = make_client();
  const auto seed = request_seed(*client);
  ASSERT_FALSE(seed.has_value());
  EXPECT_EQ(seed.error(), "not authenticated");
  const auto usage = report_usage(*client, "uuid", "VX-1");
  ASSERT_FALSE(usage.has_value());
  EXPECT_EQ(usage.error(), "not authenticated");
  EXPECT_EQ(script_->count(), 0U);
}

// A lifetime of 0 puts the expiry at the moment of login, so the token is already due when the
// first request comes. The order on the wire is login, refresh, seed request, and the last one
// must carry the new access token.
TEST_F(Tokens, AnExpiredTokenIsRefreshedBeforeTheRequest) {
  script_->push(token_answer("access-1", "refresh-1", 0));  // expires at once
  auto connection = connected();
  script_->push(token_answer("access-2", "refresh-2", 300));
  script_->push(answer(200, R"({"seed":"c2VlZA==","seedUUID":"u-1"})"));
  const auto seed = request_seed(*connection.client());
  ASSERT_TRUE(seed.has_value()) << seed.error();
  const auto sent = script_->sent();
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[1].form(), refresh_form("refresh-1"));
  EXPECT_EQ(sent[2].url, "https://ulvo.test/api/seeds");
  EXPECT_EQ(sent[2].header("x-heliot-token"), "access-2");
}

// A token is used as it is up to the last tick before its expiry and renewed from its expiry
// on; the renewed one runs from the time of its renewal.
TEST_F(Tokens, ATokenIsRenewedOnceTheClockReachesItsExpiryNotBefore) {
  // The cases sit on both sides of the boundary. `Clock::duration(1)` is the smallest step the
  // clock can express, so the second case is the last moment at which the 60-second token still
  // counts as valid.
  const struct {
    const char* name;
    Clock::duration after_login;
    bool renewed;
  } cases[] = {
      {"right after the login", Clock::duration::zero(), false},
      {"a tick before the expiry", std::chrono::seconds(60) - Clock::duration(1), false},
      {"at the expiry", std::chrono::seconds(60), true},
      {"long past it", std::chrono::hours(5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<Script>();
    auto client = make_client();
    script_->push(token_answer("access-1", "refresh-1", 60));
    // The handle returned by `lock()` is a temporary that ends with this statement, so the client
    // is no longer held when `lock_with_fresh_token` takes it below.
    ASSERT_TRUE(client->lock()->authenticate().has_value());
    const Clock::time_point login = clock_.now();
    clock_.advance(c.after_login);
    // Queued in every case, also where no renewal is due. A wrong early renewal would then succeed
    // and show up in the token and the request count, not as a missing answer.
    script_->push(token_answer("access-2", "refresh-2", 60));

    auto locked = client->lock_with_fresh_token();
    ASSERT_TRUE(locked.has_value()) << locked.error();
    EXPECT_EQ(locked->access_token(), c.renewed ? "access-2" : "access-1");
    const auto sent = script_->sent();
    ASSERT_EQ(sent.size(), c.renewed ? 2U : 1U);
    if (c.renewed) {
      EXPECT_EQ(sent[1].form(), refresh_form("refresh-1"));
    }
    // After a renewal five hours past the login, the expiry is five hours and 60 seconds after the
    // login; counting from the old expiry would leave the new token already expired.
    EXPECT_EQ(locked->expires_at(), (c.renewed ? clock_.now() : login) + std::chrono::seconds(60));
  }
}

// The error text is built in layers: the request adds "token refresh: " in front of what
// `refresh()` reported. No password grant is tried, because there was no answer at all; the two
// requests counted are the login and the refresh.
TEST_F(Tokens, AFailedRefreshIsReportedByTheRequest) {
  script_->push(token_answer("access-1", "refresh-1", 0));
  auto connection = connected();
  script_->push(test::no_answer("connection reset"));
  const auto seed = request_seed(*connection.client());
  ASSERT_FALSE(seed.has_value());
  EXPECT_EQ(seed.error(), "token refresh: IAM refresh failed: connection reset");
  EXPECT_EQ(script_->count(), 2U) << "the request itself is not sent";
}

// `connect` hands on the text of the failed password grant without a prefix of its own.
TEST_F(Tokens, ConnectFailsWithTheAuthenticationText) {
  script_->push(answer(403, "forbidden"));
  const auto connection = connect(std::make_unique<test::ScriptedHttp>(script_), kClientEndpoints);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), "IAM auth failed (HTTP 403): forbidden");
}

// An exception that leaves `with_fresh_token` while the client is held marks the lock as poisoned,
// and later requests get an error instead of working on a state that may be half changed. The
// token is valid for 300 seconds, so no refresh is involved and the login stays the only request.
TEST_F(Tokens, AHolderThatThrowsPoisonsTheClient) {
  script_->push(token_answer("access-1", "refresh-1", 300));
  auto connection = connected();
  auto& client = *connection.client();
  // The lambda only throws, so its return type has to be written out; it would otherwise be
  // deduced as void and not as the `std::expected` given here.
  EXPECT_THROW((void)with_fresh_token(client,
                                      [](UlvoClient::Locked&) -> std::expected<int, std::string> {
                                        throw std::runtime_error("holder failed");
                                      }),
               std::runtime_error);
  const auto seed = request_seed(client);
  ASSERT_FALSE(seed.has_value());
  EXPECT_EQ(seed.error(), "lock: poisoned lock: another task failed inside");
  EXPECT_EQ(script_->count(), 1U);
}

TEST_F(Tokens, KeeperRefreshesExpiredTokensAndStopsWhenReleased) {
  // Every answer expires at once, so each keeper round finds the token due.
  script_->set_fallback([](const SentRequest&) { return token_answer("access-k", "refresh-k", 0); });
  script_->push(token_answer("access-1", "refresh-1", 0));
  auto connection = connected(ConnectOptions{std::chrono::milliseconds(2)});
  // A weak pointer observes the shares without adding one, so the count read after the release
  // covers only real owners.
  const std::weak_ptr<UlvoClient> watched = connection.client();
  // The second request uses the token from the login and the third the one from the first keeper
  // round, which shows that the keeper stores what it receives.
  ASSERT_TRUE(script_->wait_until([](const auto& sent) {
    return sent.size() >= 3 && sent[1].form() == refresh_form("refresh-1") && sent[2].form() == refresh_form("refresh-k");
  }));

  // A job keeps its share: the keeper ends, the job's requests still work.
  const std::shared_ptr<UlvoClient> job = connection.client();
  connection.release();
  // The one share left is `job`. The connection and the keeper have both let go by the time
  // `release()` returns, so the request count taken next can no longer move by itself.
  ASSERT_EQ(watched.use_count(), 1) << "the keeper still holds a share after the release returned";
  const std::size_t after_stop = script_->count();
  // The token left by the keeper expired at once, so the job's request first refreshes it. That
  // explains the two requests added after the stop.
  script_->push(token_answer("access-j", "refresh-j", 300));
  script_->push(answer(200, R"({"seed":"c2VlZA==","seedUUID":""})"));
  ASSERT_TRUE(request_seed(*job).has_value());
  EXPECT_EQ(script_->count(), after_stop + 2) << "one refresh, one seed request, nothing from a keeper";
}

TEST_F(Tokens, KeeperLeavesAValidTokenAlone) {
  script_->push(token_answer("access-1", "refresh-1", 3600));
  // The second option gives the client the test's clock, while the keeper's 1 ms rounds run in
  // real time. Rounds can thus pass by the dozen without the token getting any older.
  auto connection = connected(ConnectOptions{std::chrono::milliseconds(1), clock_.source()});
  clock_.advance(std::chrono::seconds(3600) - Clock::duration(1));  // valid for one more tick
  // Room for many keeper rounds; none of them may renew a token that is still valid.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  script_->push(answer(200, R"({"seed":"c2VlZA==","seedUUID":"u"})"));
  ASSERT_TRUE(request_seed(*connection.client()).has_value());
  const auto sent = script_->sent();
  // Only the login and the seed request: a renewal by the keeper or by the request itself would
  // add a third entry.
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[1].url, "https://ulvo.test/api/seeds");
}

// The keeper reads the client's clock: once it reaches the token's expiry, a round renews the
// token with no request asking, and the next request goes out with the renewed one.
TEST_F(Tokens, KeeperRenewsOnceTheClockReachesTheExpiry) {
  script_->push(token_answer("access-1", "refresh-1", 60));
  auto connection = connected(ConnectOptions{std::chrono::milliseconds(1), clock_.source()});
  // The answer has to be queued before the clock is moved, since a keeper round may ask for it as
  // soon as the expiry is reached.
  script_->push(token_answer("access-2", "refresh-2", 60));
  clock_.advance(std::chrono::seconds(60));
  ASSERT_TRUE(script_->wait_until([](const auto& sent) { return sent.size() >= 2; }));
  EXPECT_EQ(script_->sent()[1].form(), refresh_form("refresh-1"));

  script_->push(answer(200, R"({"seed":"c2VlZA==","seedUUID":"u"})"));
  ASSERT_TRUE(request_seed(*connection.client()).has_value());
  const auto sent = script_->sent();
  // The renewed token runs to 120 seconds after the login and the clock stands at 60, so neither
  // the keeper nor the request has a reason to renew.
  ASSERT_EQ(sent.size(), 3U) << "the renewed token is not renewed again";
  EXPECT_EQ(sent[2].url, "https://ulvo.test/api/seeds");
  EXPECT_EQ(sent[2].header("x-heliot-token"), "access-2");
}

TEST_F(Tokens, ReplacingAConnectionStopsTheOldKeeper) {
  // No answers are queued here, so the fallback serves the logins of both connections. Its
  // 300-second lifetime leaves the keepers nothing to renew.
  script_->set_fallback([](const SentRequest&) { return token_answer("access-k", "refresh-k", 300); });
  auto first = connected(ConnectOptions{std::chrono::milliseconds(1)});
  const std::weak_ptr<UlvoClient> old_client = first.client();
  // The new connection is complete before the assignment drops the old one. The old client can
  // only be gone afterwards if the assignment also waited for the old keeper to give up its share.
  first = connected(ConnectOptions{std::chrono::milliseconds(1)});
  // Gone by the time the replacement returns, not some time later on the keeper's thread.
  EXPECT_TRUE(old_client.expired());
  EXPECT_NE(first.client(), nullptr);
}

TEST_F(Tokens, TokensNeverReachTheLog) {
  // Capturing starts before the login so that its log lines are checked as well.
  test::LogCapture logs;
  const std::string access = "CANARY-ACCESS-7f3e";
  const std::string refresh = "CANARY-REFRESH-91ab";
  script_->push(token_answer(access, refresh, 0));
  auto connection = connected();
  script_->push(answer(401, "expired"));  // refresh refused: logged, then a password grant
  // This token expires at once too, so `report_usage` has to renew again before it sends. The test
  // thereby passes through a login, a refused refresh, a password grant, a successful refresh, and
  // both a successful and a failed request.
  script_->push(token_answer(access + "-2", refresh + "-2", 0));
  script_->push(answer(200, "", {{"containeruuid", "c-1"}}));
  script_->push(token_answer(access + "-3", "", 300));
  script_->push(answer(500, "oops"));
  ASSERT_TRUE(generate_container(*connection.client(), "0x0900", "s-1", "VX-1", "{}").has_value());
  ASSERT_FALSE(report_usage(*connection.client(), "c-1", "VX-1").has_value());
  // Without this check the next one would also pass if nothing had been logged. The token values
  // share the word CANARY, so one search covers them.
  EXPECT_FALSE(logs.lines().empty());
  EXPECT_FALSE(logs.mentions("CANARY"));
}

}  // namespace
}  // namespace vx::ulvo
