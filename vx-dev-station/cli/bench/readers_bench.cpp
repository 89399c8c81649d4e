// Fobs per hour of one station process working on 1, 2 and 4 readers at once (production,
// one attempt, one folder of containers and one journal between them). On the simulated
// service a fob is seen as soon as it lies there and its chip answers at once (the host's
// figure alone) or after 5 ms a command (a chip's pace: what several readers buy). With VX_BENCH_CONTROL and VX_BENCH_CONTROL_SECOND set (scripts/bench.sh
// starts pcscd + vpcd with two virtual fobs), the same through the real stack on its two
// readers (vpcd offers two slots), the next fob laid 0.7 s after the last one was lifted.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <streambuf>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vfob/fob_setup.hpp>
#include <vfob/virtual_fob.hpp>
#include <vx/fixtures/demo_set.hpp>
#include <vx/fixtures/temp_dir.hpp>
#include <vx/sim/sim_pcsc.hpp>

#include "send_control.hpp"
#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/cli/cli.hpp"

namespace {

using namespace vx;
using Clock = std::chrono::steady_clock;

// The result stream: counts each reader's results as their lines come.
class ResultCounter final : public std::streambuf {
 public:
  // Blocks until `reader` has more than `seen` results.
  void wait_past(const std::string& reader, int seen) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return results_[reader] > seen; });
  }

 private:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (c != '\n') {
      line_ += traits_type::to_char_type(c);
      return c;
    }
    const auto record = nlohmann::json::parse(line_, nullptr, false);
    line_.clear();
    if (!record.is_discarded() && record.contains("reader") && record["reader"].is_string()) {
      {
        const std::lock_guard lock(mutex_);
        ++results_[record["reader"].get<std::string>()];
        if (record.value("success", false) == false) ++failures_;
      }
      changed_.notify_all();
    }
    return c;
  }

 public:
  int failures() {
    const std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> results_;
  int failures_ = 0;
  std::string line_;
};

// Lays fob `n` on a reader and lifts it again.
struct Feeder {
  std::function<void(std::size_t reader, int n)> place;
  std::function<void(std::size_t reader)> lift;
  std::chrono::milliseconds pause{0};  // between a lift and the next fob
};

// A chip that takes its time over every command, in real time.
class SlowCard final : public vfob::Card {
 public:
  SlowCard(std::shared_ptr<vfob::VirtualFob> fob, std::chrono::milliseconds per_command)
      : fob_(std::move(fob)), per_command_(per_command) {}
  std::vector<std::uint8_t> atr() const override { return fob_->atr(); }
  void power_on() override { fob_->power_on(); }
  void power_off() override { fob_->power_off(); }
  void reset() override { fob_->reset(); }
  std::vector<std::uint8_t> transmit(std::span<const std::uint8_t> command) override {
    std::this_thread::sleep_for(per_command_);
    return fob_->transmit(command);
  }

 private:
  std::shared_ptr<vfob::VirtualFob> fob_;
  std::chrono::milliseconds per_command_;
};

std::string uid_hex(std::size_t reader, int n) { return fmt::format("04be{:02x}{:08x}", reader, n); }

// Containers named by their SPID alone, so that the readers contend for the first unused one.
std::expected<void, std::string> prepare(const std::filesystem::path& dir, std::size_t count,
                                                             std::string& certs, std::string& containers) {
  auto demo = fixtures::make_demo_set(dir, count);
  if (!demo) return std::unexpected(demo.error());
  for (const auto& container : demo->containers) {
    std::filesystem::rename(container.folder, demo->containers_dir / container.spid);
  }
  certs = demo->pki.certs_dir.string();
  containers = demo->containers_dir.string();
  return {};
}

void measure(const char* where, const std::vector<std::string>& readers, int fobs_per_reader, const Feeder& feeder,
             std::shared_ptr<transport::PcscApi> backend, const std::filesystem::path& dir) {
  const std::size_t total = readers.size() * static_cast<std::size_t>(fobs_per_reader);
  std::string certs, containers;
  if (auto made = prepare(dir, total, certs, containers); !made) {
    std::fprintf(stderr, "fixtures: %s\n", made.error().c_str());
    return;
  }
  std::vector<std::string> args{"production", "--json", "--loop", "--attempts", "1", "--count", std::to_string(total),
                                "--certs", certs, "--containers", containers, "--journal",
                                (dir / "journal.sqlite").string()};
  for (const auto& reader : readers) {
    args.push_back("--reader");
    args.push_back(reader);
  }
  if (readers.size() == 1) {  // one reader: the single-reader loop, as a station of one runs it
    args.pop_back();
    args.pop_back();
    args.push_back("--reader");
    args.push_back(readers.front());
  }
  ResultCounter counter;
  std::ostream out(&counter);
  std::ostream err(nullptr);
  std::atomic<bool> stop{false};
  vx::cli::CliEnvironment env{{}, stop, std::chrono::milliseconds(1000), false};
  env.deps.backend = std::move(backend);

  const auto start = Clock::now();
  int status = -1;
  std::thread station([&] { status = vx::cli::run_cli(args, out, err, env); });
  std::vector<std::thread> feeders;
  for (std::size_t r = 0; r < readers.size(); ++r) {
    feeders.emplace_back([&, r] {
      for (int n = 0; n < fobs_per_reader; ++n) {
        feeder.place(r, n);
        counter.wait_past(readers[r], n);
        feeder.lift(r);
        std::this_thread::sleep_for(feeder.pause);
      }
    });
  }
  for (auto& thread : feeders) thread.join();
  station.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s, %zu reader(s): %zu fobs in %.1f s, %.0f fobs per hour (%d failed, exit status %d)\n", where,
              readers.size(), total, seconds, static_cast<double>(total) / seconds * 3600.0, counter.failures(), status);
}

void simulated(const fixtures::TempDir& dir, std::chrono::milliseconds per_command) {
  constexpr int kFobsPerReader = 12;
  const std::string where = per_command.count() == 0
                                ? std::string("simulated service")
                                : fmt::format("simulated service, {} ms a command", per_command.count());
  for (const std::size_t count : {1u, 2u, 4u}) {
    auto sim = std::make_shared<sim::SimPcsc>();
    std::vector<std::string> readers;
    for (std::size_t r = 0; r < count; ++r) {
      readers.push_back(fmt::format("Bench Reader PICC {}", r));
      sim->add_reader(readers.back());
    }
    const Feeder feeder{
        [&](std::size_t r, int n) {
          vfob::FobConfig config;
          config.uid = *vx::hex::decode(uid_hex(r, n));
          auto fob = vfob::make_fob(vfob::FobSetup::kDefault, std::move(config));
          if (per_command.count() == 0) {
            sim->insert_card(readers[r], std::move(fob));
          } else {
            sim->insert_card(readers[r], std::make_shared<SlowCard>(std::move(fob), per_command));
          }
        },
        [&](std::size_t r) { sim->remove_card(readers[r]); }};
    measure(where.c_str(), readers, kFobsPerReader, feeder, sim,
            dir.path() / fmt::format("sim-{}-{}", per_command.count(), count));
  }
}

void through_pcscd(const fixtures::TempDir& dir) {
  constexpr int kFobsPerReader = 8;
  const std::vector<std::string> all{"VX Virtual PICC 00 00", "VX Virtual PICC 00 01"};
  const std::vector<std::string> sockets{std::getenv("VX_BENCH_CONTROL"), std::getenv("VX_BENCH_CONTROL_SECOND")};
  const auto control = [&](std::size_t r, const std::string& line) {
    (void)vxbridge::send_control_line(sockets[r], line, std::chrono::milliseconds(5000));
  };
  for (std::size_t r = 0; r < sockets.size(); ++r) control(r, "lift");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (const std::size_t count : {1u, 2u}) {
    const std::vector<std::string> readers(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
    const Feeder feeder{[&](std::size_t r, int n) { control(r, "place " + uid_hex(r + count * 16, n) + " default"); },
                        [&](std::size_t r) { control(r, "lift"); }, std::chrono::milliseconds(700)};
    measure("pcscd + vpcd", readers, kFobsPerReader, feeder, nullptr, dir.path() / fmt::format("pcscd-{}", count));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
}

}  // namespace

int main() {
  log::install(log::PipelineOptions{*log::Filter::parse("error"), stderr, false, {}});
  fixtures::TempDir dir("vx-bench-readers");
  simulated(dir, std::chrono::milliseconds(0));
  simulated(dir, std::chrono::milliseconds(5));
  if (std::getenv("VX_BENCH_CONTROL") != nullptr && std::getenv("VX_BENCH_CONTROL_SECOND") != nullptr) {
    through_pcscd(dir);
  }
  return 0;
}
