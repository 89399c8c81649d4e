// The production journal: a durable record of every fob operation that the window's threads
// and the command line write at the same time. Where it is kept follows from its location:
// a path is an SQLite file on this station (the default), a libpq connection URI
// ("postgresql://..." or "postgres://...") the line's PostgreSQL database, which every
// station of the line may share. Both keep the same records, claims and spool.
//
// A Journal holds one connection guarded by a mutex, so one object may be shared between
// threads; other Journals, in this process or another, may use the same journal at once.
// Every failure of the store reads "production journal unavailable: <reason>", the reason
// being SQLite's ("database or disk is full", "database is locked", ...) or libpq's
// ("connection to server ... failed: ..."). A PostgreSQL connection that broke is opened
// anew at the next call, so a line goes on once its server is back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vx/journal/export.hpp"
#include "vx/journal/operation.hpp"
#include "vx/journal/stats.hpp"
#include "vx/journal/verify.hpp"

namespace vx::journal {

struct Query {
  std::optional<std::string> since{};  // ISO-8601 time or a date, UTC when no offset is given
  std::optional<std::string> uid{};    // chip or card UID, any case
  std::optional<Result> result{};
  std::size_t limit = 100;     // 0: every matching operation
  bool include_audit = false;  // audit records are large; `show` reads one with get()
};

struct Options {
  std::string station_id{};  // empty: the host name
  std::chrono::milliseconds busy_timeout{5000};
  std::function<std::chrono::system_clock::time_point()> clock{};  // empty: the system clock
  // Largest size of the file in database pages; 0 leaves SQLite's own limit. Writes past it
  // fail as on a full disk, which is how the tests make one. SQLite only.
  std::uint32_t max_page_count = 0;
  // Where a PostgreSQL journal's spool lives; empty: a folder of its own beside the default
  // journal path, named for the database (see postgres/location.hpp). SQLite's spool is
  // always beside its file.
  std::filesystem::path spool_folder{};
};

// Handed each operation of a listing as it is read; returns false to stop.
using OperationVisitor = std::function<bool(const Operation&)>;

class Backend;

class Journal {
 public:
  // Creates the file and its folder (mode 0700) when missing, or connects to the database,
  // and brings the schema to the current version; refuses a journal written by a newer
  // station. A PostgreSQL URI that carries a password is refused: libpq takes it from
  // PGPASSFILE (~/.pgpass) or PGPASSWORD, and TLS from the URI's sslmode.
  [[nodiscard]] static std::expected<Journal, std::string> open(const std::filesystem::path& location,
                                                                Options options = {});
  // Opens an existing journal for reading alone (the readers: `journal`, `show`, `stats`,
  // `backup`, `verify`): the file, its folder and its side files are neither made nor changed
  // (no schema step, no WAL switch, no owner lock), so a journal another user keeps,
  // read-only to this one, reads too. Operations still running, here or in another station,
  // read as started. A path with no file is "no production journal at {path}"; a file at an
  // older schema version is refused (the next station that opens it to write brings it up to
  // date). Every write of such a Journal fails with "production journal: opened read-only".
  // A PostgreSQL journal is read in read-only transactions; one whose database holds no
  // journal reads "no production journal at {location}".
  [[nodiscard]] static std::expected<Journal, std::string> open_read_only(const std::filesystem::path& location,
                                                                          Options options = {});

  Journal(Journal&&) noexcept;
  Journal& operator=(Journal&&) noexcept;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Records the operation as started; the row is on disk (fsync'd) before this returns.
  [[nodiscard]] std::expected<std::int64_t, std::string> begin(const OperationStart& start);
  // Records the end of a started operation (a final result: success, failed or interrupted).
  // When the file cannot take it the end is kept in the spool (see spool_finish) and the
  // error says what the file answered.
  [[nodiscard]] std::expected<void, std::string> finish(std::int64_t id, const OperationEnd& end);
  // Where finish() keeps an end the file could not take: one file per operation in a folder
  // beside the journal ("journal.sqlite-spool/"), synced, written into the journal at the next
  // chance (the next begin(), the next open(), flush_spool()). The error says why even the
  // spool could not keep it.
  [[nodiscard]] std::expected<void, std::string> spool_finish(std::int64_t id, const OperationEnd& end);
  // Writes the spooled ends into the journal; returns how many landed.
  [[nodiscard]] std::expected<std::size_t, std::string> flush_spool();
  // Ends waiting in the spool.
  [[nodiscard]] std::size_t spooled() const;

  // Claims a container for the fob of a started operation, in one write transaction: the
  // fob holds it when this returns nothing (claimed now, or its own claim from before), and
  // the operation is marked as having written the container. When another fob holds it, by
  // its SPID or its real path, that claim is returned and nothing changes.
  [[nodiscard]] std::expected<std::optional<ContainerClaim>, std::string> claim_container(const ClaimRequest& request);
  // The claims taken after `after_seq` (0: all), in the order they were taken.
  [[nodiscard]] std::expected<std::vector<ContainerClaim>, std::string> claims_after(std::int64_t after_seq) const;

  // Names the source of a started operation once it is known (the server's container).
  [[nodiscard]] std::expected<void, std::string> note_source(std::int64_t id, const std::string& source);
  // Marks a started operation as having sent its container's data to the fob (a container
  // the key server made for it, which needs no claim).
  [[nodiscard]] std::expected<void, std::string> mark_container_written(std::int64_t id);

  // Usage reports of server-driven operations: recorded with the outcome of the first
  // sending, updated at each resend, listed while pending (oldest first).
  [[nodiscard]] std::expected<void, std::string> record_usage_report(const UsageReport& report);
  [[nodiscard]] std::expected<void, std::string> update_usage_report(std::int64_t operation_id, UsageState state,
                                                                     const std::string& error);
  [[nodiscard]] std::expected<std::vector<UsageReport>, std::string> pending_usage_reports() const;
  // Turns every operation left started by a station that is gone (its process ended, or its
  // Journal was dropped without finish) into 'interrupted' with the error "station stopped
  // during the operation", and returns them, oldest first. Operations still running in a
  // live Journal, of this process or another, are left alone.
  [[nodiscard]] std::expected<std::vector<Operation>, std::string> mark_interrupted();
  // Newest first.
  [[nodiscard]] std::expected<std::vector<Operation>, std::string> list(const Query& query) const;
  // The operations list() gives for the query, in its order, handed to `visit` one at a time
  // as they are read: a listing of the whole journal holds one operation at a time, however
  // long the journal (SQLite steps its statement; PostgreSQL fetches from a cursor in
  // chunks). `visit` returns false to stop, and must not call this Journal (the call holds
  // it). How many operations `visit` was handed. A read that fails after some were handed
  // ends the call with the journal's error: the listing is then incomplete.
  [[nodiscard]] std::expected<std::size_t, std::string> for_each(const Query& query,
                                                                 const OperationVisitor& visit) const;
  // One pass of the same for each visitor in turn, every pass over one snapshot of the
  // journal: a station writing meanwhile changes none of them, so a first pass can measure
  // what a second one writes. How many operations the last pass was handed.
  [[nodiscard]] std::expected<std::size_t, std::string> for_each(const Query& query,
                                                                 std::span<const OperationVisitor> passes) const;
  [[nodiscard]] std::expected<std::optional<Operation>, std::string> get(std::int64_t id) const;
  // A consistent copy of the journal into `target` (replaced), taken while others write: an
  // SQLite file, whichever back end this journal has.
  [[nodiscard]] std::expected<void, std::string> backup(const std::filesystem::path& target) const;
  // The rows the line's figures count for the period (see stats.hpp).
  [[nodiscard]] std::expected<std::vector<StatsRow>, std::string> stats_rows(const Period& period) const;
  // The checks of the journal's own records (see verify.hpp).
  [[nodiscard]] std::expected<JournalVerification, std::string> verify() const;
  // The claims taken after `after_seq` (0: all), in order, one at a time; how many.
  [[nodiscard]] std::expected<std::size_t, std::string> each_claim(
      std::int64_t after_seq, const std::function<void(const ClaimEntry&)>& visit) const;
  // Copies every operation, claim and usage report of this journal into `target` (see
  // export.hpp).
  [[nodiscard]] std::expected<ExportCounts, std::string> export_to(Journal& target) const;

  // The location it was opened at: the file's path, or the PostgreSQL URI.
  [[nodiscard]] const std::filesystem::path& path() const;
  // The station named in the rows it writes (Options::station_id, else the host name).
  [[nodiscard]] const std::string& station_id() const;
  // Whether it was opened with open_read_only.
  [[nodiscard]] bool read_only() const;

 private:
  struct State;
  Journal(std::unique_ptr<Backend> backend, std::filesystem::path location, Options options, std::string station,
          bool read_only);
  std::unique_ptr<State> state_;
};

// $XDG_DATA_HOME/vx-station/journal.sqlite, by default ~/.local/share/vx-station/journal.sqlite.
[[nodiscard]] std::filesystem::path default_journal_path();

}  // namespace vx::journal
