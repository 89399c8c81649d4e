// The container choice and claim a fob costs, beside its card time: choose, claim file (with
// its fsyncs) and the journal's claim (its commit's fsync), in pools of 80 and 50 000
// container folders. A pool's size should make no difference: the listing is kept while the
// folder is unchanged and the claims are read as they come. Also `journal verify`'s check of
// the claim files beside the containers, per claim.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "vx/fixtures/temp_dir.hpp"
#include "vx/fixtures/uids.hpp"
#include "vx/journal/journal.hpp"
#include "vx/station/claims_verify.hpp"
#include "vx/station/container_claim.hpp"
#include "vx/station/container_pool.hpp"

namespace {

namespace fs = std::filesystem;
using vx::station::ContainerFob;
using vx::station::ContainerPool;
using vx::journal::Flow;
using vx::journal::Journal;
using vx::journal::OperationStart;
using vx::journal::Result;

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
  auto journal = vx::journal::Journal::open(pool.dir->path() / "journal.sqlite");
  if (!journal) {
    state.SkipWithError(journal.error().c_str());
    return;
  }
  ContainerPool containers(std::make_shared<vx::journal::Journal>(std::move(*journal)));
  // One fob in, as on a running line: the listing is there, as is the claims folder (whose
  // making changes the pool folder, so the first fob after it lists the folder once more).
  for (const char* hex : {"04000000000000", "04100000000000"}) {
    const vx::ChipUid chip = vx::fixtures::chip_uid(hex);
    const auto first = containers.choose(pool.folders, ContainerFob{chip, std::nullopt});
    if (!first || !containers.claim(*first, chip, std::nullopt)) {
      state.SkipWithError("the first fob got no container");
      return;
    }
  }
  std::uint64_t fob = 1;
  for (auto _ : state) {
    const vx::ChipUid chip = vx::fixtures::chip_uid(fmt::format("04{:012x}", fob++));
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
    auto journal = vx::journal::Journal::open(pool.dir->path() / fmt::format("station-{}.sqlite", fob));
    state.ResumeTiming();
    if (!journal) {
      state.SkipWithError(journal.error().c_str());
      break;
    }
    ContainerPool containers(std::make_shared<vx::journal::Journal>(std::move(*journal)));
    const vx::ChipUid chip = vx::fixtures::chip_uid(fmt::format("04{:012x}", fob++));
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

// The claim files of a pool against the journal's claims: each claim's own file read and
// compared, then the folder listed; the counter gives claims checked per second.
void BM_VerifyClaimFiles(benchmark::State& state) {
  const int claims = static_cast<int>(state.range(0));
  vx::fixtures::TempDir dir("vx-pool-bench");
  const auto file = dir.path() / "journal.sqlite";
  const auto pool = dir.path() / "pool";
  std::filesystem::create_directories(pool);
  {
    auto opened = Journal::open(file);
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    Journal& journal = *opened;
    for (int n = 0; n < claims; ++n) {
      const auto folder = pool / fmt::format("FESN{:07}-{:040x}", n, n);
      const vx::ChipUid chip = vx::fixtures::chip_uid(fmt::format("04{:012x}", n));
      const std::string spid = fmt::format("{:040x}", n);
      OperationStart start{.flow = Flow::Production, .reader = "ACS ACR1252 1S CL Reader PICC 0", .chip_uid = chip};
      start.source = folder.filename().string();
      start.source_path = folder.string();
      const auto id = journal.begin(start);
      const auto claimed = id ? journal.claim_container({.operation_id = *id, .spid = spid,
                                                         .name = start.source, .real_path = folder.string(),
                                                         .chip_uid = chip})
                              : std::unexpected(id.error());
      const auto taken = vx::station::take_claim_file(
          vx::station::claims_folder_of(folder),
          {.spid = spid, .container = start.source, .chip_uid = chip.hex(), .station_id = "station-1",
           .journal = file.string(), .operation_id = id.value_or(0), .claimed_at = "2024-01-01T06:00:00.000Z"});
      if (!claimed || !taken || !journal.finish(*id, {.result = Result::Success})) {
        state.SkipWithError("the pool could not be made");
        return;
      }
    }
  }
  const auto journal = Journal::open_read_only(file);
  if (!journal) {
    state.SkipWithError(journal.error().c_str());
    return;
  }
  std::size_t checked = 0;
  for (auto _ : state) {
    const auto verified = vx::station::verify_claim_files(*journal);
    if (!verified || !verified->problems.empty()) {
      state.SkipWithError("the claim files did not check clean");
      return;
    }
    checked = verified->claim_files;
  }
  state.counters["claim_files"] = static_cast<double>(checked);
  state.counters["claims_per_second"] =
      benchmark::Counter(static_cast<double>(checked), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VerifyClaimFiles)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
