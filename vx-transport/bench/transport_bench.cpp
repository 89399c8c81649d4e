// Transport figures: the host cost of one APDU exchange through the simulated PC/SC
// service, the round trip through the real pcscd + vpcd + virtual fob, and the presence
// monitor's latency from a fob placed to CardPresent, polling and waiting on notifications.
//
// scripts/bench.sh starts the real stack and sets VX_BENCH_CONTROL (the virtual fob's
// control socket); without it only the simulated figures are taken.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <vfob/virtual_fob.hpp>
#include <vx/sim/sim_pcsc.hpp>

#include "send_control.hpp"
#include "vx/transport/card_session.hpp"
#include "vx/transport/monitor.hpp"
#include "vx/transport/readers.hpp"

namespace {

using namespace vx::transport;
using Clock = std::chrono::steady_clock;

const CommandApdu kGetUid{0xFF, 0xCA, 0x00, 0x00, {}, 0};

void BM_ExchangeSimulated(benchmark::State& state) {
  auto sim = std::make_shared<vx::sim::SimPcsc>();
  sim->keep_command_log(false);
  sim->add_reader("Bench PICC");
  sim->insert_card("Bench PICC", std::make_shared<vfob::VirtualFob>());
  auto session = CardSession::connect(sim, "Bench PICC");
  if (!session) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    auto response = session->transmit(kGetUid);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_ExchangeSimulated);

std::string control(const char* command) { return vxbridge::control_reply_from_env("VX_BENCH_CONTROL", command); }

void BM_ExchangePcscdVpcd(benchmark::State& state) {
  if (std::getenv("VX_BENCH_CONTROL") == nullptr) {
    state.SkipWithError("needs the real stack: run scripts/bench.sh");
    return;
  }
  control("place");
  std::optional<CardSession> session;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!session && Clock::now() < deadline) {
    if (auto reader = choose_reader()) {
      if (auto connected = CardSession::connect(*reader)) session.emplace(std::move(*connected));
    }
    if (!session) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!session) {
    state.SkipWithError("no card on the virtual reader");
    return;
  }
  for (auto _ : state) {
    auto response = session->transmit(kGetUid);
    if (!response) state.SkipWithError(response.error().text().c_str());
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_ExchangePcscdVpcd)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// pcscd's own notice of a card: a bare endless SCardGetStatusChange on the reader, on a
// context of its own, noting when the reader first reads present after being empty.
class RawNotice {
 public:
  RawNotice() : api_(pcsc_backend()) {
    if (api_->establish_context(pcsc::kScopeUser, context_) != pcsc::kSuccess) return;
    const auto reader = choose_reader();
    if (!reader) return;
    thread_ = std::thread([this, name = *reader] {
      PcscReaderState state{name, pcsc::kStateUnaware, 0};
      while (!stop_.load()) {
        if (api_->get_status_change(context_, pcsc::kInfiniteTimeout, std::span(&state, 1)) != pcsc::kSuccess) continue;
        const bool present = (state.event_state & pcsc::kStatePresent) != 0;
        if (present && !present_) seen_.store(Clock::now().time_since_epoch().count());
        present_ = present;
        state.current_state = state.event_state & ~pcsc::kStateChanged;
      }
      ended_.store(true);
    });
  }
  RawNotice(const RawNotice&) = delete;
  RawNotice& operator=(const RawNotice&) = delete;
  ~RawNotice() {
    stop_.store(true);
    if (thread_.joinable()) {
      // A cancel that reaches pcscd before its wait is set up is lost: repeat it until the wait ended.
      while (!ended_.load()) {
        (void)api_->cancel(context_);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      thread_.join();
    }
    api_->release_context(context_);
  }
  // When the reader last went from empty to present (0: not since forget()).
  [[nodiscard]] Clock::time_point seen() const { return Clock::time_point(Clock::duration(seen_.load())); }
  void forget() { seen_.store(0); }

 private:
  std::shared_ptr<PcscApi> api_;
  PcscContext context_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<Clock::rep> seen_{0};
  bool present_ = false;
  std::thread thread_;
};

// Places and lifts the fob `rounds` times and prints the distribution of the time from the
// place command to the monitor's CardPresent, for the monitor waiting as `wait` says, and of
// the time from pcscd's own notice of the card to that CardPresent.
void monitor_latency(int rounds, MonitorWait wait) {
  RawNotice raw;
  std::vector<double> after_notice;
  MonitorStop stop;
  auto [sender, receiver] = vx::make_channel<MonitorEvent>();
  std::thread monitor([&stop, wait, s = std::move(sender)]() mutable {
    run_monitor(std::move(s), stop, ReaderScope::every_reader(), {wait});
  });
  auto wait_for = [&](auto predicate) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      auto next = receiver.recv_for(std::chrono::milliseconds(50));
      if (next.value && predicate(*next.value)) return true;
    }
    return false;
  };
  std::vector<double> millis;
  control("lift");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int i = 0; i < rounds; ++i) {
    // Place at a varying moment of the monitor's polling cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(137 * (i % 8)));
    raw.forget();
    const auto placed = Clock::now();
    control("place");
    if (!wait_for([](const MonitorEvent& e) { return std::holds_alternative<CardPresent>(e); })) {
      std::fprintf(stderr, "round %d: no CardPresent\n", i);
      continue;
    }
    const auto present = Clock::now();
    millis.push_back(std::chrono::duration<double, std::milli>(present - placed).count());
    if (const auto noticed = raw.seen(); noticed.time_since_epoch().count() != 0) {
      after_notice.push_back(std::chrono::duration<double, std::milli>(present - noticed).count());
    }
    control("lift");
    wait_for([](const MonitorEvent& e) { return std::holds_alternative<CardAbsent>(e); });
  }
  const auto stopping = Clock::now();
  stop.request();
  monitor.join();
  const double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - stopping).count();
  if (millis.empty()) return;
  std::sort(millis.begin(), millis.end());
  auto at = [&](double q) { return millis[static_cast<std::size_t>(q * static_cast<double>(millis.size() - 1))]; };
  std::printf("monitor latency (%s), placed -> CardPresent, %zu rounds: min %.0f ms, p50 %.0f ms, p90 %.0f ms, "
              "max %.0f ms; stop -> ended %.1f ms\n",
              wait == MonitorWait::Poll ? "poll" : "notify", millis.size(), millis.front(), at(0.5), at(0.9),
              millis.back(), stop_ms);
  if (after_notice.empty()) return;
  std::sort(after_notice.begin(), after_notice.end());
  std::printf("  pcscd's own notice -> CardPresent (%s): p50 %.1f ms, max %.1f ms (%zu rounds)\n",
              wait == MonitorWait::Poll ? "poll" : "notify", after_notice[after_notice.size() / 2], after_notice.back(),
              after_notice.size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (std::getenv("VX_BENCH_CONTROL") != nullptr) {
    const char* rounds = std::getenv("VX_BENCH_MONITOR_ROUNDS");
    for (const MonitorWait wait : {MonitorWait::Poll, MonitorWait::Notify}) {
      monitor_latency(rounds != nullptr ? std::atoi(rounds) : 20, wait);
    }
  }
  return 0;
}
