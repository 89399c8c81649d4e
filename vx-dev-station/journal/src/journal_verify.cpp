// `journal verify`'s checks of the journal file alone: SQLite's own, and no container in two
// fobs by the journal's records. The grouping is SQLite's sort (which spills to a temporary
// file when it must), so a journal of millions of rows is checked in bounded memory.
#include "vx/journal/verify.hpp"

#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include "errors.hpp"
#include "container_uses.hpp"
#include "keys.hpp"
#include "reader.hpp"
#include "sqlite_backend.hpp"
#include "vx/journal/journal.hpp"
#include "vx/journal/location.hpp"

namespace vx::journal {
namespace {

// Checks a journal for damage and contradictions, and walks its claims for callers that compare
// them with something else. verify_journal and each_claim choose by location: a Postgres one goes
// through a read-only Journal, any other is treated as an SQLite file and opened by a reader
// connection of its own. For a file, the schema is checked first, then the rows are counted, then
// four checks run in turn and append to one list of problems. An error is returned when the
// journal cannot be opened or counted; what the checks find goes in the list.
constexpr int kBusyMillis = 5000;

// The text must be fetched before the length: sqlite3_value_text may convert the value, and
// sqlite3_value_bytes then gives the size of the converted text. NULL becomes an empty view. The
// view points into SQLite's memory, so it must not outlive the function call that received the
// value.
std::string_view text_of(sqlite3_value* value) {
  const auto* text = sqlite3_value_text(value);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

// vx_container(flow, source, source_path) for the query below; NULL for no container.
void container_function(sqlite3_context* context, int, sqlite3_value** args) {
  const std::string key = container_of(text_of(args[0]), text_of(args[1]), text_of(args[2]));
  if (key.empty()) {
    sqlite3_result_null(context);
  } else {
    // SQLITE_TRANSIENT makes SQLite take its own copy, needed because key is destroyed when this
    // function returns.
    sqlite3_result_text(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  }
}

// A sound database yields the single row "ok"; each other row describes one fault and becomes one
// problem.
void integrity(SQLite::Database& db, std::vector<JournalProblem>& problems) {
  SQLite::Statement check(db, "PRAGMA integrity_check");
  while (check.executeStep()) {
    const std::string line = check.getColumn(0).getString();
    if (line == "ok") continue;
    problems.push_back({JournalProblemKind::Integrity, fmt::format("SQLite integrity check: {}", line)});
  }
}

void foreign_keys(SQLite::Database& db, std::vector<JournalProblem>& problems) {
  SQLite::Statement check(db, "PRAGMA foreign_key_check");
  while (check.executeStep()) {
    problems.push_back({JournalProblemKind::ForeignKey,
                        fmt::format("{} row {} refers to a row of {} that the journal does not hold",
                                    check.getColumn(0).getString(), check.getColumn(1).getInt64(),
                                    check.getColumn(2).getString())});
  }
}

// Claims made without an operation hold NULL or 0 there, and the test operation_id > 0 leaves both
// out, as they have nothing to look up.
void claims_without_operation(SQLite::Database& db, std::vector<JournalProblem>& problems) {
  SQLite::Statement check(db,
                          "SELECT c.id, c.name, c.spid, c.chip_uid, c.operation_id FROM container_claims c "
                          "WHERE c.operation_id > 0 AND NOT EXISTS (SELECT 1 FROM operations o WHERE o.id = c.operation_id) "
                          "ORDER BY c.id");
  while (check.executeStep()) {
    problems.push_back(
        {JournalProblemKind::ClaimWithoutOperation,
         fmt::format("claim {} of {} for fob {} names operation {}, which the journal does not hold",
                     check.getColumn(0).getInt64(),
                     container_text(claimed_container(check.getColumn(2).getString()),
                                    check.getColumn(1).getString()),
                     check.getColumn(3).getString(), check.getColumn(4).getInt64())});
  }
}

// Brings written operations and claims into one sorted list, so that all uses of a container are
// adjacent and TwoFobsScan needs no table of its own. The key 'spid ' || spid built for claims
// meets an operation's key only if container_of spells it identically. For one container, rows
// might come as chip A claim, chip A operation 7, chip B operation 9: claims precede operations
// within a chip, and the change from A to B shows between neighbours.
void two_fobs(SQLite::Database& db, std::vector<JournalProblem>& problems) {
  // The function belongs to this connection only and must be registered before the query is
  // prepared, since preparing a statement with an unknown function fails. The 3 is the argument
  // count, which container_function relies on when it reads args[0] to args[2].
  if (sqlite3_create_function_v2(db.getHandle(), "vx_container", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 container_function, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw SQLite::Exception(db.getHandle(), db.getErrorCode());
  }
  // Every use of a container in the order of the containers, then of their fobs: one sort,
  // one pass, whatever the size of the table.
  SQLite::Statement uses(db, R"sql(
    SELECT container, name, chip_uid, operation_id, claim FROM (
      SELECT vx_container(flow, source, source_path) AS container, source AS name, chip_uid, id AS operation_id,
             0 AS claim
        FROM operations WHERE container_written = 1
      UNION ALL
      SELECT 'spid ' || spid, name, chip_uid, COALESCE(operation_id, 0), 1 FROM container_claims)
     WHERE container IS NOT NULL
     ORDER BY container, chip_uid, claim DESC, operation_id)sql");
  TwoFobsScan scan(problems);
  while (uses.executeStep()) {
    // getText returns pointers into the current row, which the next executeStep invalidates;
    // whatever is needed from one row to the next has to be copied.
    scan.add(uses.getColumn(0).getText(), uses.getColumn(1).getText(), uses.getColumn(2).getText(),
             uses.getColumn(3).getInt64(), uses.getColumn(4).getInt() != 0);
  }
  scan.finish();
}

}  // namespace

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new kind; a value outside the enumeration gives an empty name.
std::string_view journal_problem_name(JournalProblemKind kind) {
  switch (kind) {
    case JournalProblemKind::Integrity: return "integrity";
    case JournalProblemKind::ForeignKey: return "foreign-key";
    case JournalProblemKind::ClaimWithoutOperation: return "claim-without-operation";
    case JournalProblemKind::TwoFobs: return "two-fobs";
  }
  return "";
}

// Success means the checks were attempted, not that the journal is sound: the caller has to look
// at problems, which is empty when nothing was found.
std::expected<JournalVerification, std::string> sqlite_verify_journal(const std::filesystem::path& journal) {
  std::error_code error;
  if (std::filesystem::status(journal, error).type() == std::filesystem::file_type::not_found) {
    return std::unexpected(fmt::format("no production journal at {}", journal.string()));
  }
  auto reader = open_reader(journal, kBusyMillis);
  if (!reader) return std::unexpected(reader.error());
  SQLite::Database& db = *reader;
  if (auto current = check_current(db); !current) return std::unexpected(current.error());

  JournalVerification verification;
  auto counted = guarded([&]() -> std::expected<void, std::string> {
    verification.operations = static_cast<std::size_t>(db.execAndGet("SELECT count(*) FROM operations").getInt64());
    verification.claims = static_cast<std::size_t>(db.execAndGet("SELECT count(*) FROM container_claims").getInt64());
    return {};
  });
  if (!counted) return std::unexpected(counted.error());

  // A check that cannot run (a damaged file often stops the ones after SQLite's own) is a
  // problem of the journal, reported with the others.
  const std::pair<const char*, void (*)(SQLite::Database&, std::vector<JournalProblem>&)> checks[] = {
      {"the integrity check", integrity},
      {"the foreign key check", foreign_keys},
      {"the check of claims against operations", claims_without_operation},
      {"the check for containers in two fobs", two_fobs},
  };
  for (const auto& [what, check] : checks) {
    // Each check has its own try, so a failure does not stop the later ones, and problems added
    // before the exception stay. A check that reports two rows and then throws leaves three
    // entries.
    try {
      check(db, verification.problems);
    } catch (const std::exception& failure) {
      verification.problems.push_back(
          {JournalProblemKind::Integrity, fmt::format("{} could not run: {}", what, failure.what())});
    }
  }
  return verification;
}

// Calls visit for each claim with an id above after_seq, in id order, and returns how many there
// were. The statement stays open during the visits, so rows are handed over one at a time instead
// of being collected.
std::expected<std::size_t, std::string> sqlite_each_claim(const std::filesystem::path& journal, std::int64_t after_seq,
                                                          const std::function<void(const ClaimEntry&)>& visit) {
  auto reader = open_reader(journal, kBusyMillis);
  if (!reader) return std::unexpected(reader.error());
  SQLite::Database& db = *reader;
  if (auto current = check_current(db); !current) return std::unexpected(current.error());
  return guarded([&]() -> std::expected<std::size_t, std::string> {
    // The LEFT JOIN keeps claims whose operation is absent; the comparison with 'started' is then
    // NULL and becomes 0, not running. That extra column sits at index 8 and moves from_rows to 9,
    // so the order differs from kClaimColumns in the claims code.
    SQLite::Statement select(db,
                             "SELECT c.id, c.spid, c.name, c.real_path, c.chip_uid, COALESCE(c.operation_id, 0), "
                             "c.station_id, c.claimed_at, COALESCE(o.result = 'started', 0), c.from_rows "
                             "FROM container_claims c LEFT JOIN operations o ON o.id = c.operation_id "
                             "WHERE c.id > ? ORDER BY c.id");
    select.bind(1, after_seq);
    std::size_t count = 0;
    // One entry is reused for all rows, so a visitor must copy what it wants to keep: the
    // reference it gets shows the next claim after the next step.
    ClaimEntry entry;
    while (select.executeStep()) {
      entry.claim.seq = select.getColumn(0).getInt64();
      entry.claim.spid = select.getColumn(1).getString();
      entry.claim.name = select.getColumn(2).getString();
      entry.claim.real_path = select.getColumn(3).getString();
      entry.claim.chip_uid = select.getColumn(4).getString();
      entry.claim.operation_id = select.getColumn(5).getInt64();
      entry.claim.station_id = select.getColumn(6).getString();
      entry.claim.claimed_at = select.getColumn(7).getString();
      entry.operation_running = select.getColumn(8).getInt() != 0;
      entry.claim.from_rows = select.getColumn(9).getInt() != 0;
      visit(entry);
      ++count;
    }
    return count;
  });
}

// The entry point for callers that have just a location.
std::expected<JournalVerification, std::string> verify_journal(const std::filesystem::path& journal) {
  if (!is_postgres_location(journal.native())) return sqlite_verify_journal(journal);
  auto opened = Journal::open_read_only(journal);
  if (!opened) return std::unexpected(opened.error());
  return opened->verify();
}

std::expected<std::size_t, std::string> each_claim(const std::filesystem::path& journal, std::int64_t after_seq,
                                                   const std::function<void(const ClaimEntry&)>& visit) {
  if (!is_postgres_location(journal.native())) return sqlite_each_claim(journal, after_seq, visit);
  auto opened = Journal::open_read_only(journal);
  if (!opened) return std::unexpected(opened.error());
  return opened->each_claim(after_seq, visit);
}

// Works from the path on a fresh reader connection, not on this back end's db, so vx_container is
// never registered on the station's own connection. It calls the file version directly, as the
// location is already known to be a file.
std::expected<JournalVerification, std::string> SqliteBackend::verify() { return sqlite_verify_journal(path); }

// Reads through a second connection too, so it sees committed claims only.
std::expected<std::size_t, std::string> SqliteBackend::each_claim(std::int64_t after_seq,
                                                                  const std::function<void(const ClaimEntry&)>& visit) {
  return sqlite_each_claim(path, after_seq, visit);
}

}  // namespace vx::journal
