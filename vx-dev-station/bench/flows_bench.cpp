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

#include "recording_backend.hpp"
#include "send_control.hpp"
#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/scp03/commands.hpp"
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

using testing::RecordingBackend;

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

// What a recorded sequence costs a real reader (the model's rates), and the card's floor:
// the same sequence without what a fob's data does not need — the reader's own UID reads
// (class FF), the identification's reads and authentication (a second INITIALIZE UPDATE and
// EXTERNAL AUTHENTICATE, SELECTs of the card manager and its GET DATAs), a second connection and
// any reset beyond the one before the read-back. What is left writes the fob or proves what
// it holds: one SELECT of the applet and the FESN read that chooses its container, one
// authentication, sleep mode read, set and read again, the STORE DATA blocks, FACTORY, and
// after one reset the read-back (SELECT, certificates, FESN, SPID, signature).
struct ModelledCost {
  std::chrono::microseconds reader{0};
  std::chrono::microseconds floor{0};
};

// Whether a command of a production is one no sequence can do without (see above). `selects`
// and `fesn_reads` count the applet's SELECTs and FESN reads since the last reset.
struct FloorState {
  bool initialized = false;
  bool authenticated = false;
  int selects = 0;
  int fesn_reads = 0;
};

bool essential(const Bytes& command, FloorState& state) {
  if (command.size() < 4 || command[0] == 0xFF) return false;  // the reader's own
  const std::uint8_t ins = command[1];
  const std::uint16_t p1p2 = static_cast<std::uint16_t>(command[2] << 8 | command[3]);
  switch (ins) {
    case 0xA4: {
      const bool applet = command.size() >= 5 + scp03::kAppletAidPrefix.size() &&
                          std::equal(scp03::kAppletAidPrefix.begin(), scp03::kAppletAidPrefix.end(), command.begin() + 5);
      return applet && state.selects++ == 0;
    }
    case 0x50: return !std::exchange(state.initialized, true);
    case 0x82: return !std::exchange(state.authenticated, true);
    case 0xCA:
      if (p1p2 == 0x000A) return state.fesn_reads++ == 0;
      if (p1p2 == 0x0009) return true;  // SPID
      // The sleep-mode item (DF 2B); not the platform data (DF 28) or the card UID.
      return p1p2 == 0x00FE && command.size() >= 7 && command[5] == 0xDF && command[6] == 0x2B;
    default: return true;  // STORE DATA and SET CONFIG, FACTORY, certificates, signature
  }
}

ModelledCost modelled_cost(const RecordingBackend& recorded) {
  vfob::ModelledTime all;
  vfob::ModelledTime floor;
  FloorState state;
  std::size_t next_reset = 0;
  for (std::size_t i = 0; i < recorded.commands.size(); ++i) {
    while (next_reset < recorded.reset_before.size() && recorded.reset_before[next_reset] == i) {
      ++next_reset;
      state.selects = 0;
      state.fesn_reads = 0;
    }
    const Bytes& command = recorded.commands[i];
    all.add_exchange(command.size(), recorded.response_sizes[i]);
    if (essential(command, state)) floor.add_exchange(command.size(), recorded.response_sizes[i]);
  }
  for (std::size_t r = 0; r < recorded.resets; ++r) all.add_reset();
  floor.add_reset();  // the one before the read-back
  return {all.total(), floor.total()};
}

double ms(std::chrono::microseconds us) { return static_cast<double>(us.count()) / 1000.0; }

// Production of one fob in each line mode on the simulated service, as the command line runs
// it: the standard sequence after the identification, the fast one without.
void line_mode_costs(const fixtures::DemoSet& demo) {
  const std::string certs = demo.pki.certs_dir.string();
  const std::string folder = demo.containers.front().folder.string();
  struct Row {
    const char* name;
    LineMode mode;
    bool identify_first;
  };
  const Row rows[] = {
      {"standard (identification + production)", LineMode::Standard, true},
      {"fast, command line (production alone)", LineMode::Fast, false},
      {"fast, window (its identification + production)", LineMode::Fast, true},
  };
  std::printf("production per fob on a real reader (model: 106 kbit/s, 9 bits a byte, 3 bytes a frame, 5 ms an "
              "exchange, 125 ms a reset):\n");
  for (const Row& row : rows) {
    auto sim = std::make_shared<sim::SimPcsc>();
    sim->add_reader("Bench PICC");
    auto fob = vfob::make_fob(vfob::FobSetup::kDefault);
    sim->insert_card("Bench PICC", fob);
    auto recording = std::make_shared<RecordingBackend>(sim);
    FlowDeps deps;
    deps.backend = recording;
    CardUid card_uid;
    ChipUid chip_uid;
    if (row.identify_first) {
      IdentifyOptions options;
      options.backend = recording;
      const NfcState state = identify_card("Bench PICC", options);
      if (const auto* key_fob = std::get_if<nfc::KeyFob>(&state)) {
        card_uid = key_fob->info.card_uid;
        chip_uid = key_fob->info.chip_uid;
      }
    }
    ProductionRequest request{"Bench PICC", card_uid, folder, certs, 1, chip_uid};
    request.line_mode = row.mode;
    auto [s, r] = make_channel<ProductionMessage>();
    run_production_worker(request, s, deps);
    const auto messages = drain(r);
    const bool ok = !messages.empty() && std::get<production_msg::Finished>(messages.back()).result.success;
    const ModelledCost cost = modelled_cost(*recording);
    const double per_fob = ms(cost.reader);
    std::printf("  %-48s %s: %zu APDUs, connects %zu, resets %zu, transactions %zu; reader %.0f ms, floor %.0f ms, "
                "ratio %.2f; %.0f fobs/h on the card alone\n",
                row.name, ok ? "ok" : "FAILED", recording->commands.size(), recording->connects, recording->resets,
                recording->transactions, per_fob, ms(cost.floor), per_fob / ms(cost.floor), 3'600'000.0 / per_fob);
  }
}

std::string control(const char* command) { return vxbridge::control_reply_from_env("VX_BENCH_CONTROL", command); }

// The bridge's own count since its last clear-stats: "ok exchanges=N resets=N bytes=N modelled_us=N".
std::optional<double> bridge_modelled_ms() {
  const std::string reply = control("stats");
  const auto at = reply.find("modelled_us=");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(reply.c_str() + at + 12, nullptr) / 1000.0;
}

// Each round's fob gets a container of its own (a container another fob claimed is refused):
// the demo set holds `rounds` for each mode after the first, which the simulated runs took.
void production_through_pcscd(const fixtures::DemoSet& demo, int rounds, LineMode mode) {
  double station_ms = 0;
  double raw_ms = 0;
  double reader_ms = 0;
  std::size_t apdus = 0;
  int done = 0;
  for (int round = 0; round < rounds; ++round) {
    const ChipUid uid = *ChipUid::parse(fmt::format("04be{:02x}{:08x}", mode == LineMode::Fast ? 0xfa : 0x0c, round));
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
    control("clear-stats");
    auto recording = std::make_shared<RecordingBackend>(transport::make_pcsclite_backend());
    FlowDeps deps;
    deps.backend = recording;
    auto [sender, receiver] = make_channel<ProductionMessage>();
    const auto start = Clock::now();
    // As the command line works: the standard sequence after the identification, the fast
    // one on its own.
    CardUid card_uid;
    ChipUid chip_uid;
    if (mode == LineMode::Standard) {
      IdentifyOptions options;
      options.backend = recording;
      const NfcState state = identify_card(*reader, options);
      if (const auto* fob = std::get_if<nfc::KeyFob>(&state)) {
        card_uid = fob->info.card_uid;
        chip_uid = fob->info.chip_uid;
      }
    }
    ProductionRequest request{*reader, card_uid,
                              demo.containers[static_cast<std::size_t>(1 + round + (mode == LineMode::Fast ? rounds : 0)) %
                                              demo.containers.size()]
                                  .folder.string(),
                              demo.pki.certs_dir.string(), 1, chip_uid};
    request.line_mode = mode;
    run_production_worker(request, sender, deps);
    const auto station = Clock::now() - start;
    const auto modelled = bridge_modelled_ms();
    const auto messages = drain(receiver);
    if (const auto& result = std::get<production_msg::Finished>(messages.back()).result; !result.success) {
      std::fprintf(stderr, "round %d (%s) failed: %s\n", round, std::string(line_mode_name(mode)).c_str(),
                   result.error.value_or("").c_str());
      continue;
    }

    // The same bytes again, straight through PC/SC, with nothing of the station around them.
    auto session = transport::CardSession::connect(*reader);
    if (!session) continue;
    const auto raw_start = Clock::now();
    for (const auto& command : recording->commands) (void)session->transmit_bytes(command);
    const auto raw = Clock::now() - raw_start;
    station_ms += std::chrono::duration<double, std::milli>(station).count();
    raw_ms += std::chrono::duration<double, std::milli>(raw).count();
    reader_ms += modelled.value_or(0);
    apdus = recording->commands.size();
    ++done;
  }
  control("lift");
  const std::string name(line_mode_name(mode));
  if (done == 0) {
    std::printf("production (%s) through pcscd: no successful round\n", name.c_str());
    return;
  }
  std::printf("production (%s, 1 attempt) through pcscd + vpcd: %.1f ms per fob, raw replay of its %zu APDUs %.1f ms, "
              "ratio %.2f; a real reader (the bridge's count) %.0f ms (%d rounds)\n",
              name.c_str(), station_ms / done, apdus, raw_ms / done, station_ms / raw_ms, reader_ms / done, done);
}

}  // namespace

int main() {
  log::install(log::PipelineOptions{*log::Filter::parse("error"), stderr, false, {}});
  fixtures::TempDir dir("vx-bench-flows");
  constexpr int kRounds = 5;
  auto demo = fixtures::make_demo_set(dir.path() / "demo", 1 + 2 * kRounds);
  if (!demo) {
    std::fprintf(stderr, "fixtures: %s\n", demo.error().c_str());
    return 1;
  }
  apdu_counts(*demo);
  line_mode_costs(*demo);
  if (std::getenv("VX_BENCH_CONTROL") != nullptr) {
    for (const LineMode mode : {LineMode::Standard, LineMode::Fast}) production_through_pcscd(*demo, kRounds, mode);
  }
  return 0;
}
