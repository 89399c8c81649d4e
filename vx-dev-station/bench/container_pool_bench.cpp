// The container choice and claim a fob costs, beside its card time: choose, claim file (with
// its fsyncs) and the journal's claim (its commit's fsync), in pools of 80 and 50 000
// container folders. A pool's size should make no difference: the listing is kept while the
// folder is unchanged and the claims are read as they come.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "vx/fixtures/temp_dir.hpp"
#include "vx/station/container_claim.hpp"
#include "vx/station/container_pool.hpp"
#include "vx/station/journal/journal.hpp"

namespace {

namespace fs = std::filesystem;
using vx::station::ContainerFob;
using vx::station::ContainerPool;

struct Pool {
  std::unique_ptr<vx::fixtures::TempDir> dir;
  fs::path folders;
};

Pool make_pool(int size) {
  Pool pool{std::make_unique<vx::fixtures::TempDir>("vx-pool-bench"), {}};
  pool.folders = pool.dir->path() / "containers";
  for (int i = 0; i < size; ++i) {
    const fs::path folder = pool.folders / fmt::format("{:010}-{:040x}", i, i + 1);
    fs::create_directories(folder);
    std::ofstream(folder / "keyfob_private.der") << "x";
  }
  return pool;
}

void BM_ChooseAndClaim(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const Pool pool = make_pool(size);
  auto journal = vx::station::journal::Journal::open(pool.dir->path() / "journal.sqlite");
  if (!journal) {
    state.SkipWithError(journal.error().c_str());
    return;
  }
  ContainerPool containers(std::make_shared<vx::station::journal::Journal>(std::move(*journal)));
  // One fob in, as on a running line: the listing is there, as is the claims folder (whose
  // making changes the pool folder, so the first fob after it lists the folder once more).
  for (const char* chip : {"04000000000000", "04100000000000"}) {
    const auto first = containers.choose(pool.folders, ContainerFob{chip, std::nullopt});
    if (!first || !containers.claim(*first, chip, std::nullopt)) {
      state.SkipWithError("the first fob got no container");
      return;
    }
  }
  std::uint64_t fob = 1;
  for (auto _ : state) {
    const std::string chip = fmt::format("04{:012x}", fob++);
    const auto chosen = containers.choose(pool.folders, ContainerFob{chip, std::nullopt});
    if (!chosen) {
      state.SkipWithError(chosen.error().c_str());
      break;
    }
    if (auto claimed = containers.claim(*chosen, chip, std::nullopt); !claimed) {
      state.SkipWithError(claimed.error().text.c_str());
      break;
    }
  }
  state.counters["folders"] = size;
}
// Each iteration spends a container: the 80-folder pool bounds the iterations.
BENCHMARK(BM_ChooseAndClaim)->Arg(80)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChooseAndClaim)->Arg(50'000)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

// A station that starts (the command line's one-shot `production`) on a pool that another
// station, keeping its own journal, has used all but the last ten of: one listing of the
// pool and of its claims, then the claim.
void BM_FirstFobOfAStation(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const Pool pool = make_pool(size);
  fs::create_directories(pool.folders / ".claims");
  for (int i = 0; i < size - 10; ++i) {
    vx::station::ClaimFile claim;
    claim.spid = fmt::format("{:040x}", i + 1);
    claim.container = fmt::format("{:010}-{}", i, claim.spid);
    claim.chip_uid = fmt::format("05{:012x}", i);
    claim.station_id = "other-station";
    claim.claimed_at = "2026-12-19T08:00:00.000Z";
    std::ofstream(pool.folders / ".claims" / claim.spid) << vx::station::format_claim_file(claim);
  }
  std::uint64_t fob = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto journal = vx::station::journal::Journal::open(pool.dir->path() / fmt::format("station-{}.sqlite", fob));
    state.ResumeTiming();
    if (!journal) {
      state.SkipWithError(journal.error().c_str());
      break;
    }
    ContainerPool containers(std::make_shared<vx::station::journal::Journal>(std::move(*journal)));
    const std::string chip = fmt::format("04{:012x}", fob++);
    const auto chosen = containers.choose(pool.folders, ContainerFob{chip, std::nullopt});
    if (!chosen || !containers.claim(*chosen, chip, std::nullopt)) {
      state.SkipWithError("no container");
      break;
    }
  }
  state.counters["folders"] = size;
}
BENCHMARK(BM_FirstFobOfAStation)->Arg(80)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstFobOfAStation)->Arg(50'000)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
