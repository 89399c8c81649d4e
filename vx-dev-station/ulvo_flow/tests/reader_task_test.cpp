// The station's reader task: a card placed while a job is armed is provisioned from the key
// server and ends with UlvoFinished; without a job it is only identified. Stale results and
// abnormal ends are handled as for identification.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/flow_fixture.hpp"
#include "vx/station/nfc_dispatch.hpp"
#include "vx/ulvo_flow/reader_task.hpp"

namespace vx::ulvo_flow::testing {
namespace {

using namespace std::chrono_literals;

// Every message the reader thread sends; returns once the thread has dropped its sender.
std::vector<station::NfcMessage> messages_of(const station::ReaderTask& task, std::uint64_t request, std::uint64_t cards_counted) {
  auto [sender, receiver] = make_channel<station::NfcMessage>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(cards_counted);
  task(kReader, station::CardTicket{request, counter}, std::move(sender));
  std::vector<station::NfcMessage> out;
  while (auto message = receiver.recv()) out.push_back(std::move(*message));
  return out;
}

TEST_F(UlvoFlowTest, ReaderTaskRunsTheArmedJobOrIdentifies) {
  arm();
  const auto slot = std::make_shared<UlvoJobSlot>();
  struct Case {
    std::string name;
    bool armed;
    std::uint64_t cards_counted;  // this is request 0: a newer card makes it stale
    bool host_challenge_throws;
    std::function<void(const std::vector<station::NfcMessage>&)> check;
  };
  const auto finished_ok = [](const std::vector<station::NfcMessage>& messages) {
    ASSERT_EQ(messages.size(), 1u);
    const auto* finished = std::get_if<station::nfc_msg::UlvoFinished>(&messages[0]);
    ASSERT_NE(finished, nullptr);
    const auto* summary = std::get_if<provision::ProvisionSummary>(&finished->result);
    ASSERT_NE(summary, nullptr) << std::get<std::string>(finished->result);
    EXPECT_TRUE(summary->success);
  };
  const Case cases[] = {
      {"armed", true, 1, false, finished_ok},
      {"not armed", false, 1, false,
       [](const std::vector<station::NfcMessage>& messages) {
         ASSERT_EQ(messages.size(), 1u);
         const auto* state = std::get_if<station::nfc_msg::State>(&messages[0]);
         ASSERT_NE(state, nullptr);
         const auto* key_fob = std::get_if<station::nfc::KeyFob>(&state->state);
         ASSERT_NE(key_fob, nullptr);
         EXPECT_EQ(key_fob->info.scp03_status, "Authenticated (local keys)");
       }},
      {"armed, a newer card arrived", true, 2, false,
       [](const std::vector<station::NfcMessage>& messages) { EXPECT_TRUE(messages.empty()); }},
      {"armed, the thread ends abnormally", true, 1, true,
       [](const std::vector<station::NfcMessage>& messages) {
         ASSERT_EQ(messages.size(), 1u);
         EXPECT_EQ(messages[0],
                   station::NfcMessage(station::nfc_msg::UlvoFinished{std::string(kProvisionThreadPanicked), provision::ErrorKind::Internal, {}}));
       }},
      {"not armed, the thread ends abnormally", false, 1, true,
       [](const std::vector<station::NfcMessage>& messages) {
         ASSERT_EQ(messages.size(), 1u);
         EXPECT_EQ(messages[0], station::NfcMessage(station::nfc_msg::State{station::nfc::NfcError{std::string(station::kReaderThreadPanicked)}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(vfob::FobSetup::kDefault);
    if (c.armed) {
      slot->set(job->clone());
    } else {
      slot->clear();
    }
    UlvoFlowDeps task_deps = deps;
    if (c.host_challenge_throws) {
      task_deps.card.host_challenge = []() -> std::expected<scp03::Challenge, scp03::ScpError> {
        throw std::runtime_error("no entropy source");
      };
    }
    c.check(messages_of(station_reader_task(slot, task_deps), 0, c.cards_counted));
    if (c.armed && !c.host_challenge_throws) {
      EXPECT_EQ(rows().back(), "== SUCCESS (done)");
    }
  }
}

// Through the dispatch thread: the job is taken from the slot when the card arrives, so a
// slot emptied while it runs does not stop it; a card placed after that is only identified.
TEST_F(UlvoFlowTest, DispatchTakesTheJobWhenTheCardArrives) {
  arm();
  const auto slot = std::make_shared<UlvoJobSlot>();
  slot->set(job->clone());
  auto [event_sender, events] = make_channel<transport::MonitorEvent>();
  auto [message_sender, messages] = make_channel<station::NfcMessage>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread dispatch([events = std::move(events), message_sender = std::move(message_sender), counter,
                        task = station_reader_task(slot, deps)]() mutable {
    run_nfc_dispatch(std::move(events), std::move(message_sender), counter, task);
  });

  const auto next = [&messages]() -> std::optional<station::NfcMessage> {
    auto got = messages.recv_for(60s);  // a bound so a broken run cannot hang the program
    return std::move(got.value);
  };
  event_sender.send(transport::CardPresent{kReader});
  EXPECT_EQ(next(), station::NfcMessage(station::nfc_msg::CardArrived{}));
  // Once the job shows a row it was taken from the slot; emptying the slot now changes nothing.
  for (int i = 0; i < 6000 && tracker->snapshot().empty(); ++i) std::this_thread::sleep_for(10ms);
  slot->clear();
  const auto finished = next();
  ASSERT_TRUE(finished.has_value());
  ASSERT_TRUE(std::holds_alternative<station::nfc_msg::UlvoFinished>(*finished));
  EXPECT_TRUE(std::holds_alternative<provision::ProvisionSummary>(std::get<station::nfc_msg::UlvoFinished>(*finished).result));

  event_sender.send(transport::CardAbsent{});
  EXPECT_EQ(next(), station::NfcMessage(station::nfc_msg::CardRemoved{}));
  event_sender.send(transport::CardPresent{kReader});
  EXPECT_EQ(next(), station::NfcMessage(station::nfc_msg::CardArrived{}));
  const auto identified = next();
  ASSERT_TRUE(identified.has_value());
  EXPECT_TRUE(std::holds_alternative<station::nfc_msg::State>(*identified));

  event_sender.reset();
  dispatch.join();
}

}  // namespace
}  // namespace vx::ulvo_flow::testing
