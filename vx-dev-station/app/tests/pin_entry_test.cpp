// A token's PIN asked for in the window: a worker thread asks and waits, the window answers,
// cancels or closes; the PIN reaches the token once and the field is wiped; a wrong PIN lets
// the next use ask again; threads that need the same token are asked once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/pin_entry.hpp"
#include "scripted_station.hpp"
#include "vx/test_token/softhsm.hpp"

namespace vx::app {
namespace {

using namespace std::chrono_literals;
using PinResult = std::expected<SecretBytes, std::string>;

std::string text_of(const SecretBytes& pin) { return {reinterpret_cast<const char*>(pin.data()), pin.size()}; }

// The oldest request, once a worker made it (the workers run on threads of their own).
std::optional<PinRequest> wait_for_request(const PinRequests& requests) {
  for (const auto give_up = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < give_up;) {
    if (auto asked = requests.oldest()) return asked;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

TEST(PinRequests, TheWorkerGetsWhatTheWindowDoes) {
  struct Case {
    const char* name;
    std::function<void(PinRequests&, std::uint64_t)> window;
    std::optional<std::string> pin;  // nothing: cancelled
  };
  const Case cases[] = {
      {"answered", [](PinRequests& r, std::uint64_t id) { EXPECT_TRUE(r.answer(id, SecretBytes(Bytes{'4', '2'}))); },
       "42"},
      {"cancelled", [](PinRequests& r, std::uint64_t id) { EXPECT_TRUE(r.cancel(id)); }, std::nullopt},
      {"station closing", [](PinRequests& r, std::uint64_t) { r.close(); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> wakes{0};
    PinRequests requests([&] { ++wakes; });
    auto worker = std::async(std::launch::async, [&] { return requests.ask("vx-line"); });
    const auto asked = wait_for_request(requests);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->token, "vx-line");
    // The window is woken once the request is queued (right after it shows, on the worker's thread).
    for (const auto give_up = std::chrono::steady_clock::now() + 20s;
         wakes.load() == 0 && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(wakes.load(), 1);
    c.window(requests, asked->id);
    const PinResult got = worker.get();
    if (c.pin) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(text_of(*got), *c.pin);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), kPinEntryCancelled);
    }
    EXPECT_FALSE(requests.oldest().has_value());
    // Settled once: a late answer (a click in the same frame) reaches nobody.
    EXPECT_FALSE(requests.answer(asked->id, SecretBytes(Bytes{'1'})));
  }
}

TEST(PinRequests, AfterClosingNobodyWaits) {
  PinRequests requests;
  requests.close();
  const PinResult got = requests.ask("vx-line");  // returns at once
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kPinEntryCancelled);
  EXPECT_FALSE(requests.oldest().has_value());
}

// Two asks at once are two prompts, in the order asked, each answered for itself: a PIN is
// typed for one login and never handed to a second one (a wrong PIN would spend two of the
// token's tries). TokenAccess logs in one thread at a time, so through it the second thread
// finds the token logged in and does not ask (TokenPin.TwoWorkersOneToken below).
TEST(PinRequests, EachAskIsAPromptOfItsOwn) {
  std::atomic<int> asks{0};  // the waker runs once a request is in
  PinRequests requests([&] { ++asks; });
  auto first = std::async(std::launch::async, [&] { return requests.ask("vx-line"); });
  ASSERT_TRUE(wait_for_request(requests).has_value());
  auto second = std::async(std::launch::async, [&] { return requests.ask("vx-line"); });
  for (const auto give_up = std::chrono::steady_clock::now() + 20s; asks.load() < 2;) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the second ask never arrived";
    std::this_thread::sleep_for(1ms);
  }
  const auto asked_first = requests.oldest();
  ASSERT_TRUE(asked_first.has_value());
  ASSERT_TRUE(requests.answer(asked_first->id, SecretBytes(Bytes{'1', '1'})));
  const auto asked_second = requests.oldest();
  ASSERT_TRUE(asked_second.has_value()) << "one answer settled both asks";
  EXPECT_NE(asked_second->id, asked_first->id);
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(requests.answer(asked_second->id, SecretBytes(Bytes{'2', '2'})));
  const PinResult got_first = first.get();
  const PinResult got_second = second.get();
  ASSERT_TRUE(got_first.has_value() && got_second.has_value());
  EXPECT_EQ(text_of(*got_first), "11");
  EXPECT_EQ(text_of(*got_second), "22");
}

TEST(PinRequests, VxTokenPinFirstThenTheWindow) {
  auto requests = std::make_shared<PinRequests>();
  const scp03::PinSource source = window_pin_source(requests);
  ::setenv(scp03::kTokenPinVariable, "8642", 1);
  const PinResult from_environment = source("vx-line");
  ASSERT_TRUE(from_environment.has_value()) << from_environment.error();
  EXPECT_EQ(text_of(*from_environment), "8642");
  EXPECT_FALSE(requests->oldest().has_value()) << "the window was asked although VX_TOKEN_PIN was set";
  EXPECT_EQ(std::getenv(scp03::kTokenPinVariable), nullptr);
  // Read once: the next login asks the window.
  auto worker = std::async(std::launch::async, [&] { return source("vx-line"); });
  const auto asked = wait_for_request(*requests);
  ASSERT_TRUE(asked.has_value());
  requests->cancel(asked->id);
  EXPECT_FALSE(worker.get().has_value());
}

TEST(PinEntry, OkAndCancelWipeTheField) {
  PinEntry entry;
  RepaintSchedule repaint;
  auto worker = std::async(std::launch::async, [&] { return entry.requests->ask("vx-line"); });
  ASSERT_TRUE(wait_for_request(*entry.requests).has_value());
  update_pin_entry(entry, repaint);
  ASSERT_TRUE(entry.shown.has_value());
  EXPECT_EQ(pin_prompt_title(*entry.shown), "PIN of token vx-line");
  EXPECT_EQ(repaint.take(), RepaintSchedule::Delay{0});

  // An empty field sends nothing: the worker goes on waiting.
  EXPECT_FALSE(submit_pin(entry));
  EXPECT_TRUE(entry.shown.has_value());
  EXPECT_EQ(worker.wait_for(0ms), std::future_status::timeout);

  entry.field.text() = "2468";
  EXPECT_TRUE(submit_pin(entry));
  EXPECT_TRUE(entry.field.text().empty());
  EXPECT_TRUE(entry.field.take_forgotten()) << "the toolkit's copies would stay";
  EXPECT_FALSE(entry.shown.has_value());
  EXPECT_EQ(text_of(*worker.get()), "2468");

  auto cancelled = std::async(std::launch::async, [&] { return entry.requests->ask("vx-line"); });
  ASSERT_TRUE(wait_for_request(*entry.requests).has_value());
  update_pin_entry(entry, repaint);
  entry.field.text() = "13";
  cancel_pin(entry);
  EXPECT_TRUE(entry.field.text().empty());
  EXPECT_FALSE(entry.shown.has_value());
  const PinResult none = cancelled.get();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), kPinEntryCancelled);
}

TEST(PinEntry, ARequestThatGoesTakesWhatWasTyped) {
  PinEntry entry;
  RepaintSchedule repaint;
  auto worker = std::async(std::launch::async, [&] { return entry.requests->ask("vx-line"); });
  ASSERT_TRUE(wait_for_request(*entry.requests).has_value());
  update_pin_entry(entry, repaint);
  entry.field.text() = "12";
  EXPECT_EQ(tab_activity(entry, "Provisioning..."), "Waiting for the PIN of token vx-line");
  entry.requests->close();  // the station closing
  EXPECT_FALSE(worker.get().has_value());
  update_pin_entry(entry, repaint);
  EXPECT_FALSE(entry.shown.has_value());
  EXPECT_TRUE(entry.field.text().empty());
  EXPECT_EQ(tab_activity(entry, "Provisioning..."), "Provisioning...");
}

// Through a real token (SoftHSM2): TokenAccess with the window's PIN source, as the window
// installs it.
class TokenPin : public ScriptedStationTest {
 protected:
  void SetUp() override {
    if (!test_token::softhsm_installed()) GTEST_SKIP() << test_token::kNotInstalled;
    ::unsetenv(scp03::kTokenPinVariable);
  }

  // A token of the test's own, so that no other test has logged in to it.
  scp03::TokenKeyRefs token(const std::string& label) {
    const std::vector<test_token::TestKey> keys = {
        {"enc", Bytes(16, 0x40)}, {"mac", Bytes(16, 0x50)}, {"dek", Bytes(16, 0x60)}};
    const auto made = test_token::SoftHsm::process().add_token(label, keys);
    EXPECT_TRUE(made.has_value()) << made.error();
    const auto uri = [&](const char* key) { return *scp03::parse_pkcs11_uri("pkcs11:token=" + label + ";object=" + key); };
    return {test_token::kSoftHsmModule, uri("enc"), uri("mac"), uri("dek")};
  }
  static std::string pin_of(const std::string& label) { return text_of(*test_token::SoftHsm::process().pin(label)); }

  // The window's frames until a worker's request is on screen.
  bool frames_until_asked() {
    for (const auto give_up = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < give_up;) {
      frame();
      if (app->pin_entry.shown) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  void start_with(scp03::TokenAccess& access) {
    token_access = &access;
    start(CardWorkers{});
  }
};

using Opened = std::expected<std::unique_ptr<scp03::StaticKeySet>, scp03::TokenError>;
std::string outcome(const Opened& opened) { return opened ? "opened" : opened.error().text(); }

TEST_F(TokenPin, TheFieldLogsInAndIsWiped) {
  const auto refs = token("vx-app-field");
  scp03::TokenAccess access;
  start_with(access);
  auto worker = std::async(std::launch::async, [&] { return access.open(refs); });
  ASSERT_TRUE(frames_until_asked());
  EXPECT_EQ(app->pin_entry.shown->token, "vx-app-field");
  // The tab's band says what the station waits for, not that it is working.
  EXPECT_EQ(tab_activity(app->pin_entry, "Provisioning..."), "Waiting for the PIN of token vx-app-field");
  app->pin_entry.field.text() = pin_of("vx-app-field");
  ASSERT_TRUE(submit_pin(app->pin_entry));
  EXPECT_TRUE(app->pin_entry.field.text().empty());
  EXPECT_EQ(outcome(worker.get()), "opened");
  frame();
  EXPECT_FALSE(app->pin_entry.shown.has_value());
}

TEST_F(TokenPin, AWrongPinAsksAgainAtTheNextUse) {
  const auto refs = token("vx-app-wrong");
  scp03::TokenAccess access;
  start_with(access);
  auto wrong = std::async(std::launch::async, [&] { return access.open(refs); });
  ASSERT_TRUE(frames_until_asked());
  app->pin_entry.field.text() = pin_of("vx-app-wrong") + "0";
  ASSERT_TRUE(submit_pin(app->pin_entry));
  EXPECT_EQ(outcome(wrong.get()), "wrong PIN for token vx-app-wrong");

  auto again = std::async(std::launch::async, [&] { return access.open(refs); });
  ASSERT_TRUE(frames_until_asked()) << "a failed login kept the token from asking again";
  app->pin_entry.field.text() = pin_of("vx-app-wrong");
  ASSERT_TRUE(submit_pin(app->pin_entry));
  EXPECT_EQ(outcome(again.get()), "opened");
}

TEST_F(TokenPin, TwoWorkersOneTokenOnePrompt) {
  const auto refs = token("vx-app-two");
  scp03::TokenAccess access;
  start_with(access);
  auto first = std::async(std::launch::async, [&] { return access.open(refs); });
  auto second = std::async(std::launch::async, [&] { return access.open(refs); });
  int prompts = 0;
  const auto done = [](auto& worker) { return worker.wait_for(0ms) == std::future_status::ready; };
  for (const auto give_up = std::chrono::steady_clock::now() + 20s;
       !(done(first) && done(second)) && std::chrono::steady_clock::now() < give_up;) {
    frame();
    if (app->pin_entry.shown) {
      ++prompts;
      app->pin_entry.field.text() = pin_of("vx-app-two");
      ASSERT_TRUE(submit_pin(app->pin_entry));
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(done(first) && done(second));
  EXPECT_EQ(outcome(first.get()), "opened");
  EXPECT_EQ(outcome(second.get()), "opened");
  EXPECT_EQ(prompts, 1);
}

TEST_F(TokenPin, TheStationGoingEndsTheWait) {
  const auto refs = token("vx-app-closing");
  scp03::TokenAccess access;
  start_with(access);
  auto worker = std::async(std::launch::async, [&] { return access.open(refs); });
  ASSERT_TRUE(frames_until_asked());
  app->pin_entry.field.text() = "typed, never sent";
  app.reset();
  EXPECT_EQ(outcome(worker.get()), "no PIN for token vx-app-closing: PIN entry cancelled");
  // Later logins get no window either, and wait for none.
  EXPECT_EQ(outcome(access.open(refs)), "no PIN for token vx-app-closing: PIN entry cancelled");
}

}  // namespace
}  // namespace vx::app
