// Fobs swapped quickly for one another on the real stack: pcscd with vpcd and the virtual fob
// bridge (started by scripts/test.sh; VX_E2E_CONTROL names the bridge's control socket), the
// real presence monitor feeding the real dispatch and its identification task. Each new fob
// must be seen to leave and arrive and be identified, whatever moment of the monitor's cycle
// the swap falls in. VX_E2E_SEED repeats a run's swap gaps and delays.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "send_control.hpp"
#include "vx/base/channel.hpp"
#include "vx/station/nfc_dispatch.hpp"
#include "vx/transport/monitor.hpp"

namespace vx::station {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSwaps = 20;
constexpr std::uint32_t kDefaultSeed = 0x5a17c0de;
// Bounded waits only: they end a failing test, they are never what makes one pass.
constexpr auto kFirstFobPatience = 15s;
constexpr auto kSwapPatience = 6s;  // from the bridge's reply (the new fob lies there)
constexpr auto kWindDownPatience = 20s;

using vxbridge::e2e_control;

std::uint32_t seed_from_env() {
  const char* text = std::getenv("VX_E2E_SEED");
  if (text == nullptr || *text == '\0') return kDefaultSeed;
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
}

// 04a1b2c3d4 followed by the fob's number: seven bytes, distinct per fob.
std::string fob_uid(int number) { return fmt::format("04a1b2c3d4{:04x}", number); }

std::string describe(const NfcMessage& message) {
  if (std::holds_alternative<nfc_msg::CardArrived>(message)) return "CardArrived";
  if (std::holds_alternative<nfc_msg::CardRemoved>(message)) return "CardRemoved";
  if (const auto* error = std::get_if<nfc_msg::Error>(&message)) return "Error(" + error->text + ")";
  if (const auto* state = std::get_if<nfc_msg::State>(&message)) {
    if (const auto* fob = std::get_if<nfc::KeyFob>(&state->state)) return "KeyFob(" + fob->info.chip_uid.hex() + ")";
    if (const auto* card = std::get_if<nfc::OtherCard>(&state->state)) return "OtherCard(" + card->info.uid + ")";
    if (const auto* error = std::get_if<nfc::NfcError>(&state->state)) return "NfcError(" + error->text + ")";
    return fmt::format("State#{}", state->state.index());
  }
  return "UlvoFinished";
}

bool identifies(const NfcMessage& message, const std::string& uid) {
  const auto* state = std::get_if<nfc_msg::State>(&message);
  const auto* fob = state ? std::get_if<nfc::KeyFob>(&state->state) : nullptr;
  return fob != nullptr && fob->info.chip_uid.hex() == uid;
}

// What the window would be told about one fob laid down.
struct FobSeen {
  bool identified = false;
  bool removal_first = false;  // a CardRemoved came before the first CardArrived
  bool arrived = false;
  std::vector<std::string> messages;
};

// The presence monitor and the dispatch on their own threads, as the window runs them.
class PresencePipeline {
 public:
  PresencePipeline() {
    auto [monitor_sender, monitor_receiver] = make_channel<transport::MonitorEvent>();
    auto [sender, receiver] = make_channel<NfcMessage>();
    messages_ = std::move(receiver);
    monitor_ = std::thread(
        [this, events = std::move(monitor_sender)]() mutable { transport::run_monitor(std::move(events), stop_); });
    dispatch_ = std::thread([events = std::move(monitor_receiver), messages = std::move(sender),
                             counter = std::make_shared<std::atomic<std::uint64_t>>(0)]() mutable {
      run_nfc_dispatch(std::move(events), std::move(messages), counter);
    });
  }

  // Stops the monitor (which ends the dispatch) and waits, bounded, for the reader threads
  // still identifying a card to let go of their senders.
  ~PresencePipeline() {
    stop_ = true;
    monitor_.join();
    dispatch_.join();
    const auto deadline = Clock::now() + kWindDownPatience;
    while (Clock::now() < deadline && messages_.recv_for(100ms).status != RecvStatus::Disconnected) {
    }
  }
  PresencePipeline(const PresencePipeline&) = delete;
  PresencePipeline& operator=(const PresencePipeline&) = delete;

  // Reads messages until the fob with this chip UID is identified or the deadline passes.
  FobSeen follow(const std::string& uid, Clock::time_point deadline) {
    FobSeen seen;
    bool removed = false;
    while (!seen.identified && Clock::now() < deadline) {
      auto next = messages_.recv_for(50ms);
      if (next.status == RecvStatus::Disconnected) break;
      if (!next.value) continue;
      const NfcMessage& message = *next.value;
      seen.messages.push_back(describe(message));
      if (std::holds_alternative<nfc_msg::CardRemoved>(message)) removed = true;
      if (std::holds_alternative<nfc_msg::CardArrived>(message) && !seen.arrived) {
        seen.arrived = true;
        seen.removal_first = removed;
      }
      if (seen.arrived && identifies(message, uid)) seen.identified = true;
    }
    return seen;
  }

 private:
  std::atomic<bool> stop_{false};
  Receiver<NfcMessage> messages_;
  std::thread monitor_;
  std::thread dispatch_;
};

std::string join(const std::vector<std::string>& lines, const char* separator) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : separator) + line;
  return text;
}

TEST(FobSwapEndToEnd, EveryFobSwappedInIsSeenArrivingAndIdentified) {
  ASSERT_NE(std::getenv("VX_E2E_CONTROL"), nullptr) << "run the end-to-end tests through scripts/test.sh";
  const std::uint32_t seed = seed_from_env();
  SCOPED_TRACE(fmt::format("seed {0:#x} (VX_E2E_SEED={0:#x} repeats these gaps and delays)", seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> gap_ms(500, 900);    // each longer than pcscd's 400 ms look
  std::uniform_int_distribution<int> delay_ms(0, 1200);  // spread over the monitor's cycle

  ASSERT_EQ(e2e_control("lift"), "ok");
  std::this_thread::sleep_for(600ms);  // let pcscd see the slot empty before the first fob
  PresencePipeline pipeline;
  ASSERT_EQ(e2e_control("place " + fob_uid(0) + " default"), "ok");
  const FobSeen first = pipeline.follow(fob_uid(0), Clock::now() + kFirstFobPatience);
  ASSERT_TRUE(first.identified) << "the first fob was not identified: " << join(first.messages, ", ");

  std::vector<std::string> failures;
  for (int number = 1; number <= kSwaps; ++number) {
    const int gap = gap_ms(random);
    const int delay = delay_ms(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const std::string uid = fob_uid(number);
    const std::string reply = e2e_control(fmt::format("swap {} default gap {}", uid, gap));
    ASSERT_EQ(reply, "ok") << "swap " << number;
    const FobSeen seen = pipeline.follow(uid, Clock::now() + kSwapPatience);
    if (seen.identified && seen.removal_first) continue;
    const char* what = !seen.arrived          ? "never seen arriving"
                       : !seen.removal_first  ? "seen arriving before the fob it replaced was seen leaving"
                                              : "seen arriving but not identified";
    failures.push_back(fmt::format("fob {} ({}; gap {} ms, swapped {} ms after the fob before was identified): {} "
                                   "[{}]",
                                   number, uid, gap, delay, what, join(seen.messages, ", ")));
  }
  e2e_control("lift");
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kSwaps << " swaps went wrong:\n"
                                << join(failures, "\n");
}

}  // namespace
}  // namespace vx::station
