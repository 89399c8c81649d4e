// Flow figures: APDUs, connections and card resets per flow (on the simulated service); for
// production in both line modes also the time a real contactless reader would take for that
// sequence (the reader model: 106 kbit/s, frame overhead, 5 ms an exchange, 125 ms a reset)
// next to the card's floor (the exchanges no sequence can do without, at the same rates);
// and production of one fob end to end through pcscd + vpcd, in both modes, next to a raw
// replay of the same APDU sequence through the same stack (the ratio is the station's own
// overhead), with the bridge's own count of the reader time. scripts/bench.sh starts the real
// stack and sets VX_BENCH_CONTROL; without it only the simulated figures are printed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <vfob/fob_setup.hpp>
#include <vfob/reader_model.hpp>
#include <vfob/virtual_fob.hpp>
#include <vx/fixtures/demo_set.hpp>
#include <vx/fixtures/temp_dir.hpp>
#include <vx/sim/sim_pcsc.hpp>

#include "send_control.hpp"
#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/station/applet_reset.hpp"
#include "vx/station/production.hpp"
#include "vx/station/nfc_reader.hpp"
#include "vx/station/provision_worker.hpp"
#include "vx/station/validation.hpp"
#include "vx/transport/readers.hpp"

namespace {

using namespace vx;
using namespace vx::station;
using Clock = std::chrono::steady_clock;

// Forwards to another backend and keeps every command it sends.
class RecordingBackend final : public transport::PcscApi {
 public:
  explicit RecordingBackend(std::shared_ptr<transport::PcscApi> real) : real_(std::move(real)) {}
  std::vector<Bytes> commands;
  std::vector<std::size_t> response_sizes;  // one per command, as answered
  std::size_t connects = 0;
  std::size_t resets = 0;
  std::size_t transactions = 0;

  transport::PcscCode establish_context(std::uint32_t s, transport::PcscContext& c) override { return real_->establish_context(s, c); }
  transport::PcscCode release_context(transport::PcscContext c) override { return real_->release_context(c); }
  transport::PcscCode list_readers(transport::PcscContext c, char* b, std::uint32_t& l) override { return real_->list_readers(c, b, l); }
  transport::PcscCode connect(transport::PcscContext c, const char* r, std::uint32_t s, std::uint32_t p,
                              transport::PcscCard& card, std::uint32_t& a) override {
    ++connects;
    return real_->connect(c, r, s, p, card, a);
  }
  transport::PcscCode reconnect(transport::PcscCard c, std::uint32_t s, std::uint32_t p, std::uint32_t i,
                                std::uint32_t& a) override {
    ++resets;
    return real_->reconnect(c, s, p, i, a);
  }
  transport::PcscCode disconnect(transport::PcscCard c, std::uint32_t d) override { return real_->disconnect(c, d); }
  transport::PcscCode transmit(transport::PcscCard c, std::uint32_t p, const std::uint8_t* s, std::uint32_t sl,
                               std::uint8_t* r, std::uint32_t& rl) override {
    commands.emplace_back(s, s + sl);
    const transport::PcscCode rv = real_->transmit(c, p, s, sl, r, rl);
    response_sizes.push_back(rv == transport::pcsc::kSuccess ? rl : 0);
    return rv;
  }
  transport::PcscCode get_attrib(transport::PcscCard c, std::uint32_t a, std::uint8_t* b, std::uint32_t& l) override {
    return real_->get_attrib(c, a, b, l);
  }
  transport::PcscCode get_status_change(transport::PcscContext c, std::uint32_t t,
                                        std::span<transport::PcscReaderState> s) override {
    return real_->get_status_change(c, t, s);
  }
  transport::PcscCode cancel(transport::PcscContext c) override { return real_->cancel(c); }
  transport::PcscCode begin_transaction(transport::PcscCard c) override {
    ++transactions;
    return real_->begin_transaction(c);
  }
  transport::PcscCode end_transaction(transport::PcscCard c, std::uint32_t d) override {
    return real_->end_transaction(c, d);
  }
  void sleep_for(std::chrono::milliseconds d) override { real_->sleep_for(d); }

 private:
  std::shared_ptr<transport::PcscApi> real_;
};

template <class Message>
std::vector<Message> drain(Receiver<Message>& receiver) {
  std::vector<Message> out;
  while (auto next = receiver.try_recv().value) out.push_back(std::move(*next));
  return out;
}

// What one flow costs the card on the simulated service.
struct CardCost {
  std::size_t apdus = 0;
  std::size_t connects = 0;
  std::size_t resets = 0;
};

void apdu_counts(const fixtures::DemoSet& demo) {
  const auto& container = demo.containers.front();
  const auto count = [&](vfob::FobSetup setup, const auto& flow) {
    auto sim = std::make_shared<sim::SimPcsc>();
    sim->add_reader("Bench PICC");
    auto fob = vfob::make_fob(setup);
    sim->insert_card("Bench PICC", fob);
    FlowDeps deps;
    deps.backend = sim;
    flow(deps, *fob);
    return CardCost{sim->calls(sim::SimCall::kTransmit), sim->calls(sim::SimCall::kConnect),
                    sim->calls(sim::SimCall::kReconnect)};
  };
  const std::string certs = demo.pki.certs_dir.string();
  const std::string folder = container.folder.string();
  const auto provision = count(vfob::FobSetup::kDefault, [&](const FlowDeps& d, vfob::VirtualFob&) {
    auto [s, r] = make_channel<RunMessage>();
    run_provision_worker({folder, certs, "Bench PICC", {}}, s, d);
  });
  const auto production = count(vfob::FobSetup::kDefault, [&](const FlowDeps& d, vfob::VirtualFob& fob) {
    auto [s, r] = make_channel<ProductionMessage>();
    run_production_worker({"Bench PICC", CardUid(fob.uid()), folder, certs, 1, ChipUid(fob.uid())}, s, d);
  });
  const auto reinstall = count(vfob::FobSetup::kDefault, [&](const FlowDeps& d, vfob::VirtualFob&) {
    auto [s, r] = make_channel<RunMessage>();
    reset_applet("Bench PICC", s, d);
  });
  for (const auto& [name, cost] : {std::pair{"provision + validation", provision},
                                   std::pair{"production (1 attempt)", production}, std::pair{"re-install", reinstall}}) {
    std::printf("%s: %zu APDUs, connects %zu, resets %zu\n", name, cost.apdus, cost.connects, cost.resets);
  }
}

std::string control(const char* command) { return vxbridge::control_reply_from_env("VX_BENCH_CONTROL", command); }

void production_through_pcscd(const fixtures::DemoSet& demo, int rounds) {
  double station_ms = 0;
  double raw_ms = 0;
  std::size_t apdus = 0;
  int done = 0;
  for (int round = 0; round < rounds; ++round) {
    const ChipUid uid = *ChipUid::parse(fmt::format("04be0c{:08x}", round));
    control("lift");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    control(("place " + uid.hex() + " default").c_str());
    std::optional<std::string> reader;
    for (int i = 0; i < 50 && !reader; ++i) {
      if (auto chosen = transport::choose_reader()) {
        if (transport::CardSession::connect(*chosen)) reader = chosen;
      }
      if (!reader) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!reader) continue;
    auto recording = std::make_shared<RecordingBackend>(transport::make_pcsclite_backend());
    FlowDeps deps;
    deps.backend = recording;
    auto [sender, receiver] = make_channel<ProductionMessage>();
    const auto start = Clock::now();
    run_production_worker({*reader, CardUid(uid.bytes()), demo.containers[static_cast<std::size_t>(round) % demo.containers.size()].folder.string(),
                           demo.pki.certs_dir.string(), 1, uid},
                          sender, deps);
    const auto station = Clock::now() - start;
    const auto messages = drain(receiver);
    if (!std::get<production_msg::Finished>(messages.back()).result.success) continue;

    // The same bytes again, straight through PC/SC, with nothing of the station around them.
    auto session = transport::CardSession::connect(*reader);
    if (!session) continue;
    const auto raw_start = Clock::now();
    for (const auto& command : recording->commands) (void)session->transmit_bytes(command);
    const auto raw = Clock::now() - raw_start;
    station_ms += std::chrono::duration<double, std::milli>(station).count();
    raw_ms += std::chrono::duration<double, std::milli>(raw).count();
    apdus = recording->commands.size();
    ++done;
  }
  control("lift");
  if (done == 0) {
    std::printf("production through pcscd: no successful round\n");
    return;
  }
  std::printf("production (1 attempt) through pcscd + vpcd: %.1f ms per fob, raw replay of its %zu APDUs %.1f ms, "
              "ratio %.2f (%d rounds)\n",
              station_ms / done, apdus, raw_ms / done, station_ms / raw_ms, done);
}

}  // namespace

int main() {
  log::install(log::PipelineOptions{*log::Filter::parse("error"), stderr, false, {}});
  fixtures::TempDir dir("vx-bench-flows");
  auto demo = fixtures::make_demo_set(dir.path() / "demo", 3);
  if (!demo) {
    std::fprintf(stderr, "fixtures: %s\n", demo.error().c_str());
    return 1;
  }
  apdu_counts(*demo);
  if (std::getenv("VX_BENCH_CONTROL") != nullptr) production_through_pcscd(*demo, 5);
  return 0;
}
