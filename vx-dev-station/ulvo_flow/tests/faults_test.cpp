// The key server failing under a running station: gone, too slow, cut off in the middle of a
// request, and tokens that lapse. Each fob ends with a clear text within the configured
// timeout, and the next fob works once the server is back.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "support/flow_fixture.hpp"
#include "vx/ulvo_flow/attempt.hpp"

namespace vx::ulvo_flow::testing {
namespace {

using namespace std::chrono_literals;
using key_server::Behaviour;
using key_server::Endpoint;

constexpr std::uint64_t kTimeoutMs = 1000;
constexpr std::chrono::seconds kAccessLifetime = 60s;

bool succeeded(const UlvoJobResult& result) {
  const auto* summary = summary_of(result);
  return summary != nullptr && summary->success;
}

std::string text_of(const UlvoJobResult& result) {
  if (const auto* text = std::get_if<std::string>(&result)) return *text;
  return "summary: " + summary_of(result)->error.value_or("success");
}

// Waits until the server has seen `count` container requests; a bound on the wait keeps a
// broken run from hanging the test program.
bool await_container_request(key_server::KeyServer& server, int count) {
  for (int i = 0; i < 3000; ++i) {
    if (server.request_log().count(Endpoint::kContainers) >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(UlvoFlowTest, ServerOutagesEndWithAClearTextAndTheNextFobWorks) {
  ConfigOptions options;
  options.timeout_ms = kTimeoutMs;
  arm(options);
  struct Case {
    std::string name;
    // May leave work running in `background`, which is waited for before the server heals.
    std::function<void(std::future<void>& background)> break_server;
    std::function<void()> heal;
    std::string first_text;  // a prefix
    std::string final_text;  // a prefix
  };
  const Case cases[] = {
      {"server down", [this](std::future<void>&) { keys.relay().down(); }, [this] { keys.relay().up(); },
       "generate container: HTTP 0: ", "generate container: HTTP 0: "},
      {"server slower than the timeout",
       [this](std::future<void>&) {
         keys.server().update_behaviour([](Behaviour& b) { b.delays[Endpoint::kContainers] = 4s; });
       },
       [this] { keys.server().reset(); }, "generate container: HTTP 0: Operation timed out",
       "generate container: HTTP 0: Operation timed out"},
      {"server restarted while it makes the container",
       [this](std::future<void>& background) {
         keys.server().update_behaviour([](Behaviour& b) { b.delays[Endpoint::kContainers] = 3s; });
         // Cut the connection once the request is in; the retry finds the server still gone.
         background =
             std::async(std::launch::async, [this, seen = keys.server().request_log().count(Endpoint::kContainers)] {
               if (await_container_request(keys.server(), seen + 1)) keys.relay().down();
             });
       },
       [this] {
         keys.server().reset();
         keys.relay().up();
       },
       "generate container: HTTP 0: ", "generate container: HTTP 0: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(vfob::FobSetup::kDefault);
    logs.clear();
    std::future<void> background;
    c.break_server(background);
    const auto broken = run();
    if (background.valid()) background.get();
    const std::string text = text_of(broken);
    EXPECT_TRUE(text.starts_with(c.final_text)) << text;
    EXPECT_EQ(rows().back(), "== FAILURE: " + text + " (failed)");
    const auto warnings = logs.messages(log::Level::Warn);
    ASSERT_FALSE(warnings.empty());
    EXPECT_TRUE(warnings.front().starts_with(c.first_text)) << warnings.front();

    c.heal();
    place(vfob::FobSetup::kDefault);
    const auto next = run();
    EXPECT_TRUE(succeeded(next)) << text_of(next);
    EXPECT_EQ(rows().back(), "== SUCCESS (done)");
  }
}

// The access token lapses while a fob is being provisioned: the next request renews it
// first. When the identity server cannot renew it, the fob ends with that text and the next
// fob, once the identity server answers again, works. The station's token clock and the
// server's move on together by the token's lifetime, so the server refuses a token the
// station did not renew. (The server's clock also runs in real time: the lifetime is long
// enough that only the moves make a token lapse, however slow the machine.)
TEST_F(UlvoFlowTest, TokenExpiryDuringARun) {
  keys.server().update_behaviour([](Behaviour& b) { b.lifetimes.access = kAccessLifetime; });
  arm();
  const auto lapse = [this] { advance_token_clocks(kAccessLifetime); };

  bool lapsed = false;
  deps.on_server_request = [&](std::chrono::nanoseconds) {
    if (!std::exchange(lapsed, true)) lapse();  // after the container request, before the usage report
  };
  const auto renewed = run();
  EXPECT_TRUE(succeeded(renewed)) << text_of(renewed);
  auto log = keys.server().request_log();
  EXPECT_GE(log.count(Endpoint::kRefreshGrant), 1);
  EXPECT_EQ(log.count(Endpoint::kUsage), 1);
  EXPECT_EQ(log.refused_token.count(Endpoint::kUsage), 0u) << "the report went out with a renewed token";
  deps.on_server_request = nullptr;

  lapse();
  keys.server().update_behaviour([](Behaviour& b) {
    b.failures[Endpoint::kRefreshGrant] = {503, "identity server down", 2};
    b.failures[Endpoint::kPasswordGrant] = {503, "identity server down", 2};
  });
  place(vfob::FobSetup::kDefault);
  const auto failed = run();
  EXPECT_EQ(text_of(failed), "generate container: token refresh: IAM auth failed (HTTP 503): identity server down");
  EXPECT_TRUE(logs.has(log::Level::Warn, "token refresh failed (HTTP 503), re-authenticating"));

  place(vfob::FobSetup::kDefault);
  const auto next = run();
  EXPECT_TRUE(succeeded(next)) << text_of(next);
}

}  // namespace
}  // namespace vx::ulvo_flow::testing
