// What the production journal costs a station: begin + claim + finish per fob on SQLite and
// on PostgreSQL through its local socket; begin + finish per fob with the log synced to
// disk at each commit (goal: under 5 ms), and listing + table formatting of the newest 100
// and of all operations of a 100 000-operation journal (goal: under 1 s). Also the lookups
// the flows make per fob: a UID, a container folder's uses, the interrupted sweep at start.
// And the line's figures (`journal stats`) over the same journal: read + compute of every
// operation (goal: under 200 ms) and of the last 7 days.
// And `journal verify`: the journal's own checks (SQLite's integrity and foreign key checks, no
// container in two fobs) over a journal of a million operations, each with its container's
// claim. The claim files beside the containers are checked in the container pool's benchmark.
// And `journal` listing the whole of that million-operation journal in each format, written
// as it is read (for_each + OperationWriter) against list() + format_operations, with the
// peak growth of the resident set each needs (the listing's memory stays bounded).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <streambuf>

#include <malloc.h>
#include <unistd.h>

#include <pqxx/pqxx>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "journal_fixture.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "vx/fixtures/uids.hpp"
#include "vx/journal/format.hpp"
#include "vx/journal/journal.hpp"
#include "vx/journal/listing.hpp"
#include "vx/journal/stats.hpp"
#include "vx/journal/time_text.hpp"
#include "vx/journal/verify.hpp"

namespace {

using namespace vx::journal;

constexpr int kBigJournalRows = 100'000;

// An audit record of the usual size: a trace of a few dozen APDUs.
std::string audit_record(std::mt19937& rng, std::size_t apdus) {
  std::string trace;
  for (std::size_t i = 0; i < apdus; ++i) {
    trace += fmt::format("{}\"{:016x}{:016x}\"", i ? "," : "", rng(), rng());
  }
  return fmt::format(R"({{"result":"success","trace":[{}]}})", trace);
}

Journal open_or_die(const std::filesystem::path& file) {
  auto journal = Journal::open(file);
  if (!journal) throw std::runtime_error(journal.error());
  return std::move(*journal);
}

// Each row's UUID, as begin() would give it one.
std::string bench_uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

OperationStart fob_start(int n) {
  OperationStart start;
  start.flow = Flow::Production;
  start.reader = "ACS ACR1252 1S CL Reader PICC 0";
  start.chip_uid = vx::fixtures::chip_uid(fmt::format("04{:012x}", n));
  start.card_uid = vx::fixtures::card_uid(fmt::format("{:08x}", n));
  start.source = fmt::format("FESN{:06}-SPID{:06}", n, n);
  start.source_path = "/srv/containers/" + start.source;
  return start;
}

void BM_BeginFinish(benchmark::State& state) {
  vx::fixtures::TempDir dir("vx-journal-bench");
  Journal journal = open_or_die(dir.path() / "journal.sqlite");
  std::mt19937 rng(7);
  const std::string audit = audit_record(rng, 40);
  int n = 0;
  for (auto _ : state) {
    const auto id = journal.begin(fob_start(++n));
    if (!id) state.SkipWithError(id.error().c_str());
    const auto done = journal.finish(*id, {.result = Result::Success, .audit_json = audit});
    if (!done) state.SkipWithError(done.error().c_str());
  }
  state.counters["audit_bytes"] = static_cast<double>(audit.size());
}
BENCHMARK(BM_BeginFinish)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The journal's whole cost per fob of a production line, side by side on both back ends:
// begin, the container's claim and the finish with its audit record. SQLite syncs its log
// at each commit; PostgreSQL commits through its local socket (VX_BENCH_POSTGRES, a URI of a
// database its user may create databases from; the case is skipped without one).
// A server started with scripts/postgres/lib.sh's pg_start (without --fast: fsync on) will do.
void per_fob(benchmark::State& state, Journal& journal) {
  std::mt19937 rng(7);
  const std::string audit = audit_record(rng, 40);
  int n = 0;
  for (auto _ : state) {
    const OperationStart start = fob_start(++n);
    const auto id = journal.begin(start);
    if (!id) {
      state.SkipWithError(id.error().c_str());
      break;
    }
    ClaimRequest claim;
    claim.operation_id = *id;
    claim.spid = fmt::format("{:040x}", n);
    claim.name = fmt::format("FESN{:06}-{}", n, claim.spid);
    claim.real_path = "/srv/containers/" + claim.name;
    claim.chip_uid = start.chip_uid;
    const auto held = journal.claim_container(claim);
    const auto done = journal.finish(*id, {.result = Result::Success, .audit_json = audit});
    if (!held || *held || !done) {
      state.SkipWithError("claim or finish failed");
      break;
    }
  }
}

void BM_PerFob_SQLite(benchmark::State& state) {
  vx::fixtures::TempDir dir("vx-journal-bench");
  Journal journal = open_or_die(dir.path() / "journal.sqlite");
  per_fob(state, journal);
}
BENCHMARK(BM_PerFob_SQLite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PerFob_PostgreSQL(benchmark::State& state) {
  const char* server = std::getenv("VX_BENCH_POSTGRES");
  if (server == nullptr || server[0] == '\0') {
    state.SkipWithError("no PostgreSQL server (VX_BENCH_POSTGRES): start one with scripts/postgres/lib.sh");
    return;
  }
  vx::fixtures::TempDir dir("vx-journal-bench");
  const std::string database = fmt::format("vx_bench_{}", ::getpid());
  {
    pqxx::connection admin(server);
    pqxx::nontransaction(admin).exec0("DROP DATABASE IF EXISTS " + admin.quote_name(database));
    pqxx::nontransaction(admin).exec0("CREATE DATABASE " + admin.quote_name(database));
  }
  {
    auto journal = Journal::open(vx::journal::testing::postgres_uri_for(server, database),
                                 {.spool_folder = dir.path() / "spool"});
    if (!journal) {
      state.SkipWithError(journal.error().c_str());
    } else {
      per_fob(state, *journal);
    }
  }
  pqxx::connection admin(server);
  pqxx::nontransaction(admin).exec0("DROP DATABASE " + admin.quote_name(database) + " WITH (FORCE)");
}
BENCHMARK(BM_PerFob_PostgreSQL)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 100 000 operations over 100 days, made once. They are written in one transaction straight
// into the tables (the same columns begin() and finish() fill): a hundred thousand synced
// begin/finish pairs would take minutes.
struct BigJournal {
  vx::fixtures::TempDir dir{"vx-journal-bench"};
  std::filesystem::path file = dir.path() / "journal.sqlite";
  std::string some_uid;

  BigJournal() {
    (void)open_or_die(file);  // the schema
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA synchronous = OFF");
    SQLite::Transaction transaction(db);
    SQLite::Statement row(db,
                          "INSERT INTO operations (started_at, ended_at, station_id, flow, reader, chip_uid, card_uid, "
                          "source, source_path, spid, fesn, result, failed_at, error, duration_ms, uuid) "
                          "VALUES (?, ?, 'station-1', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    SQLite::Statement audit(db, "INSERT INTO operation_audits (operation_id, audit_json) VALUES (?, ?)");
    std::mt19937 rng(42);
    const auto first = *parse_utc("2024-01-01T06:00:00Z");
    for (int n = 0; n < kBigJournalRows; ++n) {
      const OperationStart start = fob_start(n);
      const bool failed = n % 17 == 0;
      const auto started = first + std::chrono::seconds(86) * n;
      const auto duration = std::chrono::milliseconds(2500 + static_cast<int>(rng() % 2000));
      row.bind(1, format_utc(started));
      row.bind(2, format_utc(started + duration));
      row.bind(3, std::string(flow_name(start.flow)));
      row.bind(4, start.reader);
      row.bind(5, start.chip_uid.hex());
      row.bind(6, start.card_uid.hex());
      row.bind(7, start.source);
      row.bind(8, start.source_path);
      row.bind(9, fmt::format("SPID{:06}", n));
      row.bind(10, fmt::format("FESN{:06}", n));
      row.bind(11, std::string(result_name(failed ? Result::Failed : Result::Success)));
      row.bind(12, failed ? "STORE DATA" : "");
      row.bind(13, failed ? "6A 80 (incorrect values in data field)" : "");
      row.bind(14, static_cast<std::int64_t>(duration.count()));
      row.bind(15, bench_uuid(n));
      row.exec();
      row.reset();
      audit.bind(1, db.getLastInsertRowid());
      audit.bind(2, audit_record(rng, 40));
      audit.exec();
      audit.reset();
    }
    transaction.commit();
    some_uid = fob_start(kBigJournalRows / 3).chip_uid.hex();
  }
};

BigJournal& big_journal() {
  static BigJournal journal;
  return journal;
}

// As `journal list` runs: a fresh Journal (nothing cached in its connection), the query,
// the table.
void list_and_format(benchmark::State& state, const Query& query) {
  const std::filesystem::path& file = big_journal().file;  // made before the clock runs
  std::size_t rows = 0, bytes = 0;
  for (auto _ : state) {
    const Journal journal = open_or_die(file);
    const auto listed = journal.list(query);
    if (!listed) state.SkipWithError(listed.error().c_str());
    const auto table = format_operations(*listed, "table");
    rows = listed->size();
    bytes = table->size();
    benchmark::DoNotOptimize(table->data());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["table_bytes"] = static_cast<double>(bytes);
}

void BM_ListNewest100Table(benchmark::State& state) { list_and_format(state, {}); }
void BM_ListAllTable(benchmark::State& state) { list_and_format(state, {.limit = 0}); }
BENCHMARK(BM_ListNewest100Table)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAllTable)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_FindByUid(benchmark::State& state) { list_and_format(state, {.uid = big_journal().some_uid}); }
BENCHMARK(BM_FindByUid)->Unit(benchmark::kMicrosecond);

// The sweep a station makes when it starts, on a journal with nothing left running.
void BM_MarkInterrupted(benchmark::State& state) {
  Journal journal = open_or_die(big_journal().file);
  for (auto _ : state) {
    const auto marked = journal.mark_interrupted();
    if (!marked || !marked->empty()) state.SkipWithError("the sweep failed or found operations");
  }
}
BENCHMARK(BM_MarkInterrupted)->UseRealTime()->Unit(benchmark::kMicrosecond);

// As `journal stats` runs once the journal is open: the read-only read of the period's rows
// and the figures, here of the whole journal (every row counts) and of its last week.
void line_stats_of(benchmark::State& state, std::optional<std::chrono::days> back) {
  const std::filesystem::path& file = big_journal().file;
  const auto until = *parse_utc("2024-04-12T00:00:00Z");  // just after the last operation
  const Period period{back ? std::optional(until - *back) : std::nullopt, until};
  std::size_t rows = 0, tried = 0;
  for (auto _ : state) {
    const auto read = read_stats_rows(file, period);
    if (!read) {
      state.SkipWithError(read.error().c_str());
      return;
    }
    const LineStats stats = compute_line_stats(*read, period);
    rows = read->size();
    tried = stats.summary.tried;
    benchmark::DoNotOptimize(stats.summary.p95_ms);
  }
  if (!back && tried != static_cast<std::size_t>(kBigJournalRows)) state.SkipWithError("not every fob was counted");
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["fobs"] = static_cast<double>(tried);
}

void BM_LineStatsAll(benchmark::State& state) { line_stats_of(state, std::nullopt); }
void BM_LineStatsWeek(benchmark::State& state) { line_stats_of(state, std::chrono::days{7}); }
BENCHMARK(BM_LineStatsAll)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_LineStatsWeek)->Unit(benchmark::kMillisecond);

constexpr int kMillionRows = 1'000'000;
constexpr int kTwoFobContainers = 10;  // containers that also went to a second fob: the report path runs

std::string bench_spid(int n) { return fmt::format("{:040x}", n); }
std::string bench_container(int n) { return fmt::format("FESN{:07}-{}", n, bench_spid(n)); }

// A million production operations, each of which wrote its own container and holds its
// claim, written straight into the tables in one transaction (no audit records: the checks
// read the rows, and SQLite's integrity check reads every page whatever it holds). The first
// few containers also went to a second fob.
struct MillionJournal {
  vx::fixtures::TempDir dir{"vx-journal-bench"};
  std::filesystem::path file = dir.path() / "journal.sqlite";

  MillionJournal() {
    (void)open_or_die(file);
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA synchronous = OFF");
    SQLite::Transaction transaction(db);
    SQLite::Statement row(db,
                          "INSERT INTO operations (started_at, ended_at, station_id, flow, reader, chip_uid, card_uid, "
                          "source, source_path, spid, fesn, result, duration_ms, container_written, uuid) "
                          "VALUES (?, ?, 'station-1', 'production', 'reader', ?, ?, ?, ?, ?, ?, 'success', 3000, 1, ?)");
    SQLite::Statement claim(db,
                            "INSERT INTO container_claims (spid, name, real_path, chip_uid, operation_id, station_id, "
                            "claimed_at) VALUES (?, ?, ?, ?, ?, 'station-1', ?)");
    const auto first = *parse_utc("2024-01-01T06:00:00Z");
    const auto add = [&](int n, int container, bool claimed) {
      const std::string started = format_utc(first + std::chrono::seconds(9) * n);
      const std::string name = bench_container(container);
      const std::string path = "/srv/containers/" + name;
      const std::string chip = fmt::format("04{:012x}", n);
      row.bind(1, started);
      row.bind(2, started);
      row.bind(3, chip);
      row.bind(4, fmt::format("{:08x}", n));
      row.bind(5, name);
      row.bind(6, path);
      row.bind(7, bench_spid(container));
      row.bind(8, fmt::format("FESN{:07}", container));
      row.bind(9, bench_uuid(n));
      row.exec();
      row.reset();
      if (!claimed) return;
      claim.bind(1, bench_spid(container));
      claim.bind(2, name);
      claim.bind(3, path);
      claim.bind(4, chip);
      claim.bind(5, db.getLastInsertRowid());
      claim.bind(6, started);
      claim.exec();
      claim.reset();
    };
    for (int n = 0; n < kMillionRows - kTwoFobContainers; ++n) add(n, n, true);
    for (int n = 0; n < kTwoFobContainers; ++n) add(kMillionRows - kTwoFobContainers + n, n, false);
    transaction.commit();
  }
};

MillionJournal& million_journal() {
  static MillionJournal journal;
  return journal;
}

void BM_VerifyJournalMillion(benchmark::State& state) {
  const MillionJournal& journal = million_journal();  // made once, before the clock runs
  std::size_t problems = 0, operations = 0;
  for (auto _ : state) {
    const auto verified = verify_journal(journal.file);
    if (!verified) {
      state.SkipWithError(verified.error().c_str());
      return;
    }
    problems = verified->problems.size();
    operations = verified->operations;
  }
  if (problems != static_cast<std::size_t>(kTwoFobContainers)) state.SkipWithError("not every container in two fobs was found");
  state.counters["rows"] = static_cast<double>(operations);
  state.counters["problems"] = static_cast<double>(problems);
}
BENCHMARK(BM_VerifyJournalMillion)->Unit(benchmark::kMillisecond)->Iterations(2);

// Discards and counts what it is given: the listing's reader (a pipe, a file) takes it, and
// the benchmark holds none of it.
class CountingSink : public std::streambuf {
 public:
  std::size_t bytes = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += static_cast<std::size_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) ++bytes;
    return traits_type::not_eof(c);
  }
};

long status_kb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}

// The growth of the resident set's peak over one case: the kernel's high-water mark (VmHWM,
// the figure getrusage's ru_maxrss reports), reset through clear_refs when the case starts so
// that it measures its own peak whatever ran before it. Where the reset is refused, the
// growth over the earlier peak (ru_maxrss after - before), which reads low after a bigger case.
class PeakRss {
 public:
  PeakRss() {
    ::malloc_trim(0);  // what earlier cases freed goes back, not counted as resident
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    reset = static_cast<bool>(clear);
    start_kb = status_kb(reset ? "VmRSS:" : "VmHWM:");
  }
  [[nodiscard]] long growth_kb() const { return status_kb("VmHWM:") - start_kb; }
  bool reset = false;

 private:
  long start_kb = 0;
};

struct ListingFigures {
  std::size_t rows = 0, bytes = 0;
  long peak_growth_kb = 0;
  bool reset = true;
};

void report(benchmark::State& state, const ListingFigures& figures) {
  state.counters["rows"] = static_cast<double>(figures.rows);
  state.counters["output_MB"] = static_cast<double>(figures.bytes) / 1e6;
  state.counters["peak_rss_growth_MB"] = static_cast<double>(figures.peak_growth_kb) / 1024.0;
  state.counters["peak_reset"] = figures.reset ? 1 : 0;
  if (figures.rows != static_cast<std::size_t>(kMillionRows)) state.SkipWithError("not every operation was listed");
}

// As `journal --limit 0` runs now: a connection that only reads, each operation written to
// the output as it is read (the table measured in a first pass over the same snapshot).
void BM_ListMillionStreamed(benchmark::State& state, const char* format) {
  const std::filesystem::path& file = million_journal().file;  // made before the clock runs
  ListingFigures figures;
  for (auto _ : state) {
    state.PauseTiming();
    const PeakRss peak;
    state.ResumeTiming();
    CountingSink sink;
    std::ostream out(&sink);
    const auto journal = Journal::open_read_only(file);
    if (!journal) {
      state.SkipWithError(journal.error().c_str());
      return;
    }
    auto writer = OperationWriter::open(format, out);
    const auto listed = write_listing(*journal, {.limit = 0}, *writer);
    if (!listed) {
      state.SkipWithError(listed.error().c_str());
      return;
    }
    figures = {writer->written(), sink.bytes, std::max(figures.peak_growth_kb, peak.growth_kb()), peak.reset};
  }
  report(state, figures);
}

// As it ran before: every operation read into a vector, the whole text built, then written.
void BM_ListMillionWhole(benchmark::State& state, const char* format) {
  const std::filesystem::path& file = million_journal().file;
  ListingFigures figures;
  for (auto _ : state) {
    state.PauseTiming();
    const PeakRss peak;
    state.ResumeTiming();
    CountingSink sink;
    std::ostream out(&sink);
    std::size_t rows = 0;
    {
      const auto journal = Journal::open_read_only(file);
      if (!journal) {
        state.SkipWithError(journal.error().c_str());
        return;
      }
      const auto listed = journal->list({.limit = 0});
      if (!listed) {
        state.SkipWithError(listed.error().c_str());
        return;
      }
      const auto text = format_operations(*listed, format);
      out << *text << std::flush;
      rows = listed->size();
    }
    figures = {rows, sink.bytes, std::max(figures.peak_growth_kb, peak.growth_kb()), peak.reset};
  }
  report(state, figures);
}

BENCHMARK_CAPTURE(BM_ListMillionStreamed, table, "table")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_ListMillionWhole, table, "table")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_ListMillionStreamed, csv, "csv")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_ListMillionWhole, csv, "csv")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_ListMillionStreamed, jsonl, "jsonl")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_ListMillionWhole, jsonl, "jsonl")->Unit(benchmark::kMillisecond)->Iterations(2);


}  // namespace

BENCHMARK_MAIN();
