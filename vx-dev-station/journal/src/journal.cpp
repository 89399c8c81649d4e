// The Journal handle: the back end its location names, and the rules both back ends keep
// (one call at a time, the clock, read-only refusals, the spool).
#include <mutex>

#include <fmt/format.h>

#include "backend.hpp"
#include "errors.hpp"
#include "keys.hpp"
#include "postgres/postgres_backend.hpp"
#include "journal_state.hpp"
#include "sqlite_backend.hpp"
#include "vx/base/host_name.hpp"
#include "vx/base/log.hpp"
#include "vx/journal/location.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal {
namespace {

constexpr std::string_view kLog = "vx_dev_station::journal";

// Runs before a back end is opened, so the opener and the handle see the same clock and station,
// and the clock can be called without a check.
Options with_defaults(Options options) {
  if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
  if (options.station_id.empty()) options.station_id = host_name();
  return options;
}

}  // namespace

// The station given here replaces the one in the options, and station_id() reports it from then
// on.
Journal::Journal(std::unique_ptr<Backend> backend, std::filesystem::path location, Options options, std::string station,
                 bool read_only) {
  options.station_id = std::move(station);
  state_ = std::make_unique<State>(std::move(backend), std::move(location), std::move(options), read_only);
}
// Defaulted here, where journal_state.hpp has made State a complete type. A moved-from Journal has
// no State: it may only be assigned to or destroyed.
Journal::Journal(Journal&&) noexcept = default;
Journal& Journal::operator=(Journal&&) noexcept = default;
Journal::~Journal() = default;

// These three take no lock, as no call below changes the location, the station or the read-only
// flag.
const std::filesystem::path& Journal::path() const { return state_->location; }
const std::string& Journal::station_id() const { return state_->options.station_id; }
bool Journal::read_only() const { return state_->read_only; }

// The form of the location alone picks the back end. A failed open returns the back end's error
// and no handle, so a Journal that was opened has a back end.
std::expected<Journal, std::string> Journal::open(const std::filesystem::path& location, Options options) {
  options = with_defaults(std::move(options));
  auto backend = is_postgres_location(location.native()) ? open_postgres_backend(location.native(), options, false)
                                                          : open_sqlite_backend(location, options);
  if (!backend) return std::unexpected(backend.error());
  // Copied before the call below, which moves the options: the order in which arguments are built
  // is not fixed, so reading station_id there could find it already moved out.
  std::string station = options.station_id;
  return Journal(std::move(*backend), location, std::move(options), std::move(station), false);
}

// PostgreSQL takes the read-only wish as a flag, SQLite has an opener of its own. The handle keeps
// the flag too, and the methods that change records ask writable() before they lock or reach the
// back end.
std::expected<Journal, std::string> Journal::open_read_only(const std::filesystem::path& location, Options options) {
  options = with_defaults(std::move(options));
  auto backend = is_postgres_location(location.native()) ? open_postgres_backend(location.native(), options, true)
                                                          : open_sqlite_reader_backend(location, options);
  if (!backend) return std::unexpected(backend.error());
  std::string station = options.station_id;
  return Journal(std::move(*backend), location, std::move(options), std::move(station), true);
}

std::expected<std::int64_t, std::string> Journal::begin(const OperationStart& start) {
  State& s = *state_;
  if (auto writable = s.writable(); !writable) return std::unexpected(writable.error());
  const std::lock_guard lock(s.mutex);
  // Ends the journal could not take before land first, at the next fob.
  if (auto flushed = s.flush_spool(); !flushed) {
    vx::log::warn(kLog, "spooled operation ends could not be written yet: {}", flushed.error());
  }
  // The time is read after the wait for the mutex and the flush, so neither counts towards the
  // operation. A failed flush was only logged above: ends left over from earlier fobs do not stop
  // a new one.
  return s.backend->begin(start, s.now());
}

// Ends an operation once. A second call is an error that names the result already recorded, for
// example "operation 7 has already ended (failed)".
std::expected<void, std::string> Journal::finish(std::int64_t id, const OperationEnd& end) {
  if (end.result == Result::Started) {
    return std::unexpected(
        fmt::format("production journal: operation {} cannot finish as started (success, failed or interrupted)", id));
  }
  State& s = *state_;
  if (auto writable = s.writable(); !writable) return std::unexpected(writable.error());
  const std::lock_guard lock(s.mutex);
  auto ended = s.backend->end_operation(id, end, s.now());
  if (!ended) return std::unexpected(ended.error());
  // The back end returns an empty optional when it ended the operation now, so a value here means
  // an earlier end.
  if (*ended) return std::unexpected(fmt::format("production journal: operation {} has already ended ({})", id, **ended));
  return {};
}

// For an end that finish could not record. It goes to the spool without touching the back end, so
// it can work while the store is down, and is kept with the time of this call.
std::expected<void, std::string> Journal::spool_finish(std::int64_t id, const OperationEnd& end) {
  State& s = *state_;
  if (auto writable = s.writable(); !writable) return std::unexpected(writable.error());
  const std::lock_guard lock(s.mutex);
  return s.spool.keep(id, end, s.now());
}

std::expected<std::size_t, std::string> Journal::flush_spool() {
  State& s = *state_;
  if (auto writable = s.writable(); !writable) return std::unexpected(writable.error());
  const std::lock_guard lock(s.mutex);
  // State's flush runs with the mutex already held, here as in begin and mark_interrupted; those
  // two must not call this public method, which would lock it again.
  return s.flush_spool();
}

// Needs no writable(), so a read-only handle can ask too; the lock is there because other calls
// change the spool.
std::size_t Journal::spooled() const {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  return s.spool.count();
}

// An empty optional is the good outcome: the fob holds the container. Blank identifiers are
// refused first, since with them different containers or fobs would look the same.
std::expected<std::optional<ContainerClaim>, std::string> Journal::claim_container(const ClaimRequest& request) {
  if (request.spid.empty() || request.chip_uid.empty()) {
    return std::unexpected(std::string("production journal: a claim needs the container's SPID and the fob's chip UID"));
  }
  State& s = *state_;
  if (auto writable = s.writable(); !writable) return std::unexpected(writable.error());
  const std::lock_guard lock(s.mutex);
  // The back end expects the SPID in lower case, so "AB12" and "ab12" claim one container.
  return s.backend->claim_container(request, uid_key(request.spid), s.now());
}

// Like the other reading methods this skips writable() and works on a read-only handle, but it
// still locks, as a back end serves one call at a time.
std::expected<std::vector<ContainerClaim>, std::string> Journal::claims_after(std::int64_t after_seq) const {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  return s.backend->claims_after(after_seq);
}

std::expected<void, std::string> Journal::note_source(std::int64_t id, const std::string& source) {
  State& s = *state_;
  if (auto writable = s.writable(); !writable) return std::unexpected(writable.error());
  const std::lock_guard lock(s.mutex);
  return s.backend->note_source(id, source);
}

std::expected<void, std::string> Journal::mark_container_written(std::int64_t id) {
  State& s = *state_;
  if (auto writable = s.writable(); !writable) return std::unexpected(writable.error());
  const std::lock_guard lock(s.mutex);
  return s.backend->mark_container_written(id);
}

std::expected<void, std::string> Journal::record_usage_report(const UsageReport& report) {
  State& s = *state_;
  if (auto writable = s.writable(); !writable) return std::unexpected(writable.error());
  const std::lock_guard lock(s.mutex);
  return s.backend->record_usage_report(report, s.now());
}

// Takes the operation's id, not one of the report's own: a report is found by the operation it
// belongs to.
std::expected<void, std::string> Journal::update_usage_report(std::int64_t operation_id, UsageState state,
                                                              const std::string& error) {
  State& s = *state_;
  if (auto writable = s.writable(); !writable) return std::unexpected(writable.error());
  const std::lock_guard lock(s.mutex);
  return s.backend->update_usage_report(operation_id, state, error, s.now());
}

std::expected<std::vector<UsageReport>, std::string> Journal::pending_usage_reports() const {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  // True leaves out reports that are no longer pending; export_to passes false to get them all.
  return s.backend->usage_reports(true);
}

// A failed flush ends the call here, where begin only logs it: going on could mark an operation as
// interrupted while its real end still waits in the spool.
std::expected<std::vector<Operation>, std::string> Journal::mark_interrupted() {
  State& s = *state_;
  if (auto writable = s.writable(); !writable) return std::unexpected(writable.error());
  const std::lock_guard lock(s.mutex);
  // A spooled end is the operation's real outcome, not an interruption.
  if (auto flushed = s.flush_spool(); !flushed) return std::unexpected(flushed.error());
  return s.backend->mark_interrupted();
}

namespace {

// --since in format_utc's text, as both back ends compare it.
std::expected<std::optional<std::string>, std::string> since_text(const Query& query) {
  // No time given is not an error: the empty optional means no lower bound.
  if (!query.since) return std::optional<std::string>{};
  const auto time = parse_utc(*query.since);
  if (!time) {
    return std::unexpected(
        fmt::format("production journal: cannot read the time '{}' (YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS][Z|+HH:MM])",
                    *query.since));
  }
  // Written back in the one stored form, because the stamps are compared as text: "2024-05-01"
  // becomes "2024-05-01T00:00:00.000Z", and "2024-05-01T12:00+02:00" becomes
  // "2024-05-01T10:00:00.000Z".
  return std::optional<std::string>(format_utc(*time));
}

}  // namespace

std::expected<std::vector<Operation>, std::string> Journal::list(const Query& query) const {
  // Read before the lock, so a time that cannot be parsed fails without waiting for other calls.
  const auto since = since_text(query);
  if (!since) return std::unexpected(since.error());
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  return s.backend->list(query, *since);
}

std::expected<std::size_t, std::string> Journal::for_each(const Query& query, const OperationVisitor& visit) const {
  // Views the one visitor as a span of length 1, without copying it.
  return for_each(query, std::span<const OperationVisitor>(&visit, 1));
}

// Runs the visitors one after another, each over the same rows, and returns the count of the last
// pass. The mutex is held throughout, so a visitor must not call back into this Journal: it would
// wait for a lock its own thread holds.
std::expected<std::size_t, std::string> Journal::for_each(const Query& query,
                                                          std::span<const OperationVisitor> passes) const {
  const auto since = since_text(query);
  if (!since) return std::unexpected(since.error());
  std::vector<RowVisitor> rows;
  rows.reserve(passes.size());
  // Each wrapper refers to the caller's visitor instead of copying it, which holds because the
  // passes finish before this method returns.
  for (const OperationVisitor& visit : passes) rows.emplace_back([&visit](Operation& op) { return visit(op); });
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  return s.backend->each_operation(query, *since, rows);
}

std::expected<std::optional<Operation>, std::string> Journal::get(std::int64_t id) const {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  return s.backend->get(id);
}

// Holds the mutex for the whole copy, so nothing is written through this handle meanwhile.
std::expected<void, std::string> Journal::backup(const std::filesystem::path& target) const {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  return s.backend->backup(target);
}

std::expected<std::vector<StatsRow>, std::string> Journal::stats_rows(const Period& period) const {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  return s.backend->stats_rows(period);
}

// A full check can take long, and a begin on the same handle waits until it is done.
std::expected<JournalVerification, std::string> Journal::verify() const {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  return s.backend->verify();
}

// The visitor runs under the mutex, so as with for_each it must not use this Journal.
std::expected<std::size_t, std::string> Journal::each_claim(std::int64_t after_seq,
                                                            const std::function<void(const ClaimEntry&)>& visit) const {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  return s.backend->each_claim(after_seq, visit);
}

}  // namespace vx::journal
