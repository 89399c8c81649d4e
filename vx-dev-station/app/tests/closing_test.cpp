// Closing the window: when it asks first, and the wind-down that lets the process end only
// when no worker is left running (or says it could not wait for them).
#include "core/closing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/station_app.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "vx/station/card_work.hpp"

namespace vx::app {
namespace {

using namespace std::chrono_literals;
using station::CardWork;

class Closing : public ::testing::Test {
 protected:
  fixtures::TempDir dir{"vx-closing"};
  CardWork work;
  Sender<station::NfcMessage> nfc_sender;

  std::unique_ptr<StationApp> station() {
    auto [sender, receiver] = make_channel<station::NfcMessage>();
    nfc_sender = std::move(sender);
    StationOptions options;
    options.nfc_link = NfcLink::from_queue(std::move(receiver));
    options.settings_file = dir.path() / "settings.json";
    options.workers = CardWorkers{};
    options.work = &work;
    return std::make_unique<StationApp>(std::make_shared<log::LogBuffer>(), std::move(options));
  }
};

TEST_F(Closing, AsksOnlyWhileAFobIsBeingWritten) {
  struct Case {
    const char* name;
    std::optional<CardWork::Kind> running;
    bool asks;
  };
  const Case cases[] = {{"nothing running", std::nullopt, false},
                        {"a fob being validated", CardWork::Kind::Reads, false},
                        {"a fob being written", CardWork::Kind::Writes, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = station();
    std::optional<CardWork::Ticket> ticket;
    if (c.running) ticket.emplace(work.begin(*c.running));
    request_close(*app);
    EXPECT_EQ(app->closing.asking, c.asks);
    EXPECT_EQ(app->closing.closing, !c.asks);
  }
}

TEST_F(Closing, TheOperatorKeepsItOpenOrClosesAnywayAndASecondRequestCloses) {
  auto app = station();
  const auto ticket = work.begin(CardWork::Kind::Writes);
  request_close(*app);
  keep_open(*app);
  EXPECT_FALSE(app->closing.asking);
  EXPECT_FALSE(app->closing.closing);

  request_close(*app);
  close_anyway(*app);
  EXPECT_FALSE(app->closing.asking);
  EXPECT_TRUE(app->closing.closing);

  auto again = station();
  request_close(*again);
  request_close(*again);  // a second Ctrl-C while the question is up
  EXPECT_TRUE(again->closing.closing);
  EXPECT_FALSE(work.stop_requested()) << "asking alone stops nothing";
}

TEST_F(Closing, TheQuestionGoesAndTheWindowClosesOnceTheWriteHasEnded) {
  auto app = station();
  std::optional<CardWork::Ticket> ticket(work.begin(CardWork::Kind::Writes));
  request_close(*app);
  follow_close_prompt(*app);
  EXPECT_TRUE(app->closing.asking) << "still writing: the question stays";
  ticket.reset();
  follow_close_prompt(*app);
  EXPECT_FALSE(app->closing.asking);
  EXPECT_TRUE(app->closing.closing);

  auto untouched = station();
  follow_close_prompt(*untouched);
  EXPECT_FALSE(untouched->closing.closing) << "nothing was asked";
}

TEST_F(Closing, WindDownStopsTheWorkersAndWaitsForThemWithinTheLimit) {
  auto app = station();
  // A worker that ends at the stop word, as the flows do between attempts.
  std::thread worker([ticket = work.begin(CardWork::Kind::Writes), this]() mutable {
    while (!work.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(app->flow.stopping());
  EXPECT_TRUE(wind_down(*app, 5s));
  EXPECT_TRUE(work.stop_requested());
  EXPECT_TRUE(app->flow.stopping()) << "the flows read the stop word of the record the window closes with";
  EXPECT_EQ(work.running(), 0u);
  worker.join();
}

TEST_F(Closing, WindDownEndsAWorkersWaitForATokenPin) {
  auto app = station();
  // A worker blocked on the PIN prompt ends only when the wind-down cancels it.
  std::expected<SecretBytes, std::string> got;
  std::thread worker([ticket = work.begin(CardWork::Kind::Reads), requests = app->pin_entry.requests, &got]() mutable {
    got = requests->ask("vx-line");
  });
  while (!app->pin_entry.requests->oldest()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(wind_down(*app, 5s));
  worker.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kPinEntryCancelled);
}

TEST_F(Closing, WindDownGivesUpOnAWorkerThatDoesNotEnd) {
  auto app = station();
  std::atomic<bool> release{false};
  std::thread worker([ticket = work.begin(CardWork::Kind::Writes), &release]() mutable {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(wind_down(*app, 50ms));
  EXPECT_EQ(work.running(), 1u);
  release.store(true);
  worker.join();
}

TEST(CardWorkThreads, TheTicketOutlivesEverythingTheWorkerHolds) {
  // What a worker holds (a reader claim, a share of a connection) is gone before the
  // record says it ended, so a process that ends once the record is empty ends after it.
  std::atomic<std::size_t> running_when_freed{0};
  struct Held {
    std::atomic<std::size_t>* seen;
    ~Held() { seen->store(station::card_work().running()); }
  };
  auto held = std::make_shared<Held>(&running_when_freed);
  const std::size_t before = station::card_work().running();
  std::atomic<bool> ran{false};
  station::start_tracked(CardWork::Kind::Reads, [held = std::move(held), &ran] { ran.store(true); });
  ASSERT_TRUE(station::card_work().wait_idle(5s));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(running_when_freed.load(), before + 1);
}

}  // namespace
}  // namespace vx::app
