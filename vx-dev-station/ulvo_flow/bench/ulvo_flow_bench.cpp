// Server-driven provisioning per fob, end to end: the local key server in-process over mutual
// TLS on loopback and a fresh virtual fob on the simulated reader for every iteration. The
// counters split a fob's time into key server time (the container request and the usage
// report, as long as the station waits for them) and card time (everything else: the card
// exchanges on the simulated reader, the container's signature and decryption, the
// validation's signature check). The connect step, once per connection, is timed apart.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <vfob/fob_setup.hpp>
#include <vfob/virtual_fob.hpp>
#include <vx/fixtures/temp_dir.hpp>
#include <vx/sim/sim_pcsc.hpp>

#include "support/flow_server.hpp"
#include "vx/base/log.hpp"
#include "vx/ulvo_flow/connect_step.hpp"
#include "vx/ulvo_flow/job.hpp"
#include "vx/ulvo_flow/run_job.hpp"

namespace {

using namespace vx;
using namespace vx::station;
using namespace vx::ulvo_flow;
using Clock = std::chrono::steady_clock;

constexpr const char* kReader = "Sim PICC 0";

void quiet_logs() {
  log::PipelineOptions options;
  options.console = nullptr;
  log::install(std::move(options));
}

SecretBytes passphrase() {
  const std::string_view text = testing::kPkiPassphrase;
  return SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Straight to the server, or through the tests' relay, which acknowledges every segment at
// once: the local key server writes a response's header and body apart without TCP_NODELAY,
// so on a direct connection the body waits for the client's delayed acknowledgement.
testing::ConfigOptions route(bool through_relay) {
  testing::ConfigOptions options;
  options.through_relay = through_relay;
  return options;
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_ConnectStep(benchmark::State& state) {
  quiet_logs();
  testing::FlowServer keys;
  fixtures::TempDir dir("vx-ulvo-bench");
  const auto config = keys.write_config(dir.path(), route(true)).string();
  for (auto _ : state) {
    ConnectOutcome outcome = connect_step(config, passphrase());
    if (!outcome.connected) state.SkipWithError(outcome.error.value_or("not connected").c_str());
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_ConnectStep)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arguments: through the relay (0 or 1), report usage (0 or 1).
void BM_FobEndToEnd(benchmark::State& state) {
  quiet_logs();
  testing::FlowServer keys;
  fixtures::TempDir dir("vx-ulvo-bench");
  ConnectOutcome connection =
      connect_step(keys.write_config(dir.path(), route(state.range(0) != 0)).string(), passphrase());
  auto job = make_ulvo_job(connection, std::make_shared<station::StepTracker>(),
                           std::make_shared<ReportUsageFlag>(state.range(1) != 0));
  if (!job) {
    state.SkipWithError(connection.error.value_or("not connected").c_str());
    return;
  }
  auto sim = std::make_shared<sim::SimPcsc>();
  sim->add_reader(kReader);
  sim->keep_command_log(false);
  UlvoFlowDeps deps;
  deps.card.backend = sim;
  Clock::duration server{0};
  Clock::duration total{0};
  deps.on_server_request = [&server](std::chrono::nanoseconds took) { server += took; };

  for (auto _ : state) {
    state.PauseTiming();
    sim->remove_card(kReader);
    sim->insert_card(kReader, vfob::make_fob(vfob::FobSetup::kDefault));
    state.ResumeTiming();
    const auto start = Clock::now();
    const UlvoJobResult result = run_ulvo_job(kReader, *job, deps).result;
    total += Clock::now() - start;
    const auto* summary = std::get_if<provision::ProvisionSummary>(&result);
    if (summary == nullptr || !summary->success) {
      state.SkipWithError("a fob was not provisioned");
      break;
    }
  }
  state.counters["server_ms"] = benchmark::Counter(milliseconds(server), benchmark::Counter::kAvgIterations);
  state.counters["card_ms"] = benchmark::Counter(milliseconds(total - server), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FobEndToEnd)
    ->ArgNames({"relay", "usage"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
