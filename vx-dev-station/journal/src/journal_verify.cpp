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
#include "keys.hpp"
#include "reader.hpp"

namespace vx::journal {
namespace {

constexpr int kBusyMillis = 5000;
constexpr std::size_t kOperationsNamed = 5;  // per fob in a two-fobs line; the rest are counted

constexpr std::string_view kSpidKey = "spid ";
constexpr std::string_view kFolderKey = "folder ";
constexpr std::string_view kServerKey = "server ";

// The key a container is known by: the SPID hash its folder's name carries, else the folder's
// path; a key server's container by its UUID (the source reads "UUID / CID"). "" for none.
// Called for every row that wrote a container: plain appends, no formatting.
std::string container_of(std::string_view flow, std::string_view source, std::string_view source_path) {
  const auto key = [](std::string_view kind, std::string_view value) {
    std::string text;
    text.reserve(kind.size() + value.size());
    text.append(kind).append(value);
    return text;
  };
  if (flow == flow_name(Flow::ServerDriven)) {
    const std::string_view uuid = source.substr(0, source.find(" / "));
    return uuid.empty() ? std::string() : key(kServerKey, uuid);
  }
  if (const std::string spid = spid_key(source); !spid.empty()) return key(kSpidKey, spid);
  if (!source_path.empty()) return key(kFolderKey, source_path);
  return {};
}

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
    sqlite3_result_text(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  }
}

std::string container_text(std::string_view key, std::string_view name) {
  if (key.starts_with(kSpidKey)) {
    const std::string_view spid = key.substr(kSpidKey.size());
    return name.empty() ? fmt::format("container with SPID {}", spid) : fmt::format("container {} (SPID {})", name, spid);
  }
  if (key.starts_with(kFolderKey)) return fmt::format("container folder {}", key.substr(kFolderKey.size()));
  return fmt::format("key server container {}", key.substr(kServerKey.size()));
}

// What names one fob for one container: its claim and the operations that wrote it.
struct FobUses {
  bool claim = false;
  std::vector<std::int64_t> operations;
  std::size_t more = 0;  // operations past the ones named
};

std::string uses_text(const std::string& chip, const FobUses& uses) {
  std::vector<std::string> parts;
  if (uses.claim) parts.emplace_back("claim");
  if (!uses.operations.empty()) {
    std::string ids = fmt::format("{}", fmt::join(uses.operations, ", "));
    if (uses.more > 0) ids += fmt::format(" and {} more", uses.more);
    const bool one = uses.operations.size() + uses.more == 1;
    parts.push_back(fmt::format("{} {}", one ? "operation" : "operations", ids));
  }
  return fmt::format("{} ({})", chip.empty() ? "(no chip UID)" : chip, fmt::join(parts, "; "));
}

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
                     container_text(fmt::format("{}{}", kSpidKey, check.getColumn(2).getString()),
                                    check.getColumn(1).getString()),
                     check.getColumn(3).getString(), check.getColumn(4).getInt64())});
  }
}

void two_fobs(SQLite::Database& db, std::vector<JournalProblem>& problems) {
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
  // The uses of the container at hand, by fob in chip UID order; kept between containers so
  // that a million of them reuse one buffer.
  std::string container, name;
  std::vector<std::pair<std::string, FobUses>> fobs;
  std::size_t fob_count = 0;
  const auto report = [&] {
    if (fob_count > 1) {
      std::vector<std::string> each;
      for (std::size_t i = 0; i < fob_count; ++i) each.push_back(uses_text(fobs[i].first, fobs[i].second));
      problems.push_back({JournalProblemKind::TwoFobs, fmt::format("{} went to {} fobs: {}", container_text(container, name),
                                                                   fob_count, fmt::join(each, ", "))});
    }
    fob_count = 0;
    name.clear();
  };
  while (uses.executeStep()) {
    const char* key = uses.getColumn(0).getText();
    if (container != key) {
      report();
      container = key;
    }
    if (name.empty()) name = uses.getColumn(1).getText();
    const char* chip = uses.getColumn(2).getText();
    if (fob_count == 0 || fobs[fob_count - 1].first != chip) {
      if (fob_count == fobs.size()) fobs.emplace_back();
      auto& [fob_chip, fob_uses] = fobs[fob_count++];
      fob_chip = chip;
      fob_uses.claim = false;
      fob_uses.operations.clear();
      fob_uses.more = 0;
    }
    FobUses& fob = fobs[fob_count - 1].second;
    if (uses.getColumn(4).getInt() != 0) {
      fob.claim = true;
    } else if (fob.operations.size() < kOperationsNamed) {
      fob.operations.push_back(uses.getColumn(3).getInt64());
    } else {
      ++fob.more;
    }
  }
  report();
}

}  // namespace

std::string_view journal_problem_name(JournalProblemKind kind) {
  switch (kind) {
    case JournalProblemKind::Integrity: return "integrity";
    case JournalProblemKind::ForeignKey: return "foreign-key";
    case JournalProblemKind::ClaimWithoutOperation: return "claim-without-operation";
    case JournalProblemKind::TwoFobs: return "two-fobs";
  }
  return "";
}

std::expected<JournalVerification, std::string> verify_journal(const std::filesystem::path& journal) {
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
    try {
      check(db, verification.problems);
    } catch (const std::exception& failure) {
      verification.problems.push_back(
          {JournalProblemKind::Integrity, fmt::format("{} could not run: {}", what, failure.what())});
    }
  }
  return verification;
}

std::expected<std::size_t, std::string> each_claim(const std::filesystem::path& journal, std::int64_t after_seq,
                                                   const std::function<void(const ClaimEntry&)>& visit) {
  auto reader = open_reader(journal, kBusyMillis);
  if (!reader) return std::unexpected(reader.error());
  SQLite::Database& db = *reader;
  if (auto current = check_current(db); !current) return std::unexpected(current.error());
  return guarded([&]() -> std::expected<std::size_t, std::string> {
    SQLite::Statement select(db,
                             "SELECT c.id, c.spid, c.name, c.real_path, c.chip_uid, COALESCE(c.operation_id, 0), "
                             "c.station_id, c.claimed_at, COALESCE(o.result = 'started', 0), c.from_rows "
                             "FROM container_claims c LEFT JOIN operations o ON o.id = c.operation_id "
                             "WHERE c.id > ? ORDER BY c.id");
    select.bind(1, after_seq);
    std::size_t count = 0;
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

}  // namespace vx::journal
