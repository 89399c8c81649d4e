// One full provisioning run on the in-process virtual fob: host time per fob without the
// time spent inside the simulated card, the APDUs exchanged and the bytes sent.
#include <benchmark/benchmark.h>

#include <chrono>

#include <vfob/fob_setup.hpp>
#include <vfob/virtual_fob.hpp>
#include <vx/fixtures/container_fixture.hpp>
#include <vx/fixtures/naming.hpp>
#include <vx/fixtures/temp_dir.hpp>
#include <vx/fixtures/test_pki.hpp>
#include <vx/sim/sim_pcsc.hpp>

#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/provision/run.hpp"
#include "vx/source/container_folder.hpp"
#include "vx/source/container_source.hpp"

namespace {

using namespace vx;
using Clock = std::chrono::steady_clock;

// Times what the card itself spends, so the host's share can be told apart.
class TimedCard final : public vfob::Card {
 public:
  // Passes each call through to the wrapped card. Only transmit() is timed, so power and reset
  // calls count towards the host's share.
  explicit TimedCard(std::shared_ptr<vfob::Card> card) : card_(std::move(card)) {}
  std::vector<std::uint8_t> atr() const override { return card_->atr(); }
  void power_on() override { card_->power_on(); }
  void power_off() override { card_->power_off(); }
  void reset() override { card_->reset(); }
  // Totals grow over the wrapper's life; the benchmark makes a new wrapper for each iteration, so
  // they cover one fob.
  std::vector<std::uint8_t> transmit(std::span<const std::uint8_t> command) override {
    const auto start = Clock::now();
    auto response = card_->transmit(command);
    spent += Clock::now() - start;
    bytes_sent += command.size();
    ++apdus;
    return response;
  }
  Clock::duration spent{};
  std::size_t bytes_sent = 0;
  std::size_t apdus = 0;

 private:
  std::shared_ptr<vfob::Card> card_;
};

// Each iteration builds a new simulated service and a fresh fob, so no run starts from the state
// the previous one left. The certificates, the container folder and the keys are prepared once,
// outside the timed part.
void BM_ProvisioningRun(benchmark::State& state) {
  // Only errors pass the filter, which keeps the cost of routine log output out of the host time.
  log::install(log::PipelineOptions{*log::Filter::parse("error"), nullptr, false, {}});
  fixtures::TempDir dir("vx-bench-run");
  auto pki = fixtures::make_certs_folder(dir.path() / "certs");
  auto container = fixtures::make_container_folder(*pki, dir.path(), fixtures::fesn_for_index(1),
                                                   fixtures::spid_for_index(1));
  const auto certs = source::load_factory_certs(pki->certs_dir.string());
  const Bytes enc = *hex::decode("404142434445464748494a4b4c4d4e4f");
  const Bytes mac = *hex::decode("505152535455565758595a5b5c5d5e5f");
  const Bytes dek = *hex::decode("606162636465666768696a6b6c6d6e6f");
  std::size_t apdus = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto sim = std::make_shared<sim::SimPcsc>();
    // The simulated service runs on the host's side of the clock, so keeping a log of commands
    // would be charged to the host.
    sim->keep_command_log(false);
    sim->add_reader("Bench PICC");
    auto fob = vfob::make_fob(vfob::FobSetup::kDefault);
    auto card = std::make_shared<TimedCard>(fob);
    sim->insert_card("Bench PICC", card);
    // Starts after the fob is on the reader, so the measured span covers connecting, building the
    // source and the run itself.
    const auto start = Clock::now();
    auto session = transport::CardSession::connect(sim, "Bench PICC");
    source::ContainerSource source(container->folder, *certs, fob->uid(),
                                   source::ChannelKeys{SecretBytes(enc), SecretBytes(mac), SecretBytes(dek)},
                                   SecretBytes(dek));
    auto result = provision::run_with_channel(provision::StaticKeysSession{SecretBytes(enc), SecretBytes(mac)},
                                              source, *session, provision::RunOptions{});
    // A run of 900 µs with 600 µs spent inside the card is reported as 300 µs.
    const auto host = (Clock::now() - start) - card->spent;
    // A failed run marks the benchmark as failed, so the time of a run cut short does not pass for
    // a result.
    if (result.error) state.SkipWithError(result.error->text().c_str());
    state.SetIterationTime(std::chrono::duration<double>(host).count());
    // Overwritten and not summed, so after the loop they hold the last fob's figures and need no
    // division by the iteration count.
    apdus = card->apdus;
    bytes = card->bytes_sent;
  }
  state.counters["apdus_per_fob"] = static_cast<double>(apdus);
  state.counters["bytes_sent_per_fob"] = static_cast<double>(bytes);
}
// Manual time makes the benchmark report the value given to SetIterationTime(); the default timing
// would include the set-up and the card's share.
BENCHMARK(BM_ProvisioningRun)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
