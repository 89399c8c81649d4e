#include "schema.hpp"

#include <array>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "errors.hpp"

namespace vx::station::journal {
namespace {

struct Step {
  int version;  // the version the file has once this step ran
  const char* sql;
};

// A later version appends its step here; steps never change once released.
constexpr std::array kSteps{
    Step{1, R"sql(
      CREATE TABLE operations (
        id          INTEGER PRIMARY KEY AUTOINCREMENT,
        started_at  TEXT NOT NULL,
        ended_at    TEXT NOT NULL DEFAULT '',
        station_id  TEXT NOT NULL,
        flow        TEXT NOT NULL,
        reader      TEXT NOT NULL,
        chip_uid    TEXT NOT NULL,
        card_uid    TEXT NOT NULL,
        source      TEXT NOT NULL,
        source_path TEXT NOT NULL,
        spid        TEXT NOT NULL,
        fesn        TEXT NOT NULL,
        result      TEXT NOT NULL,
        failed_at   TEXT NOT NULL DEFAULT '',
        error       TEXT NOT NULL DEFAULT '',
        duration_ms INTEGER NOT NULL DEFAULT 0,
        -- the live Journal that wrote the row, while it runs (see owner_lock.hpp)
        owner       TEXT NOT NULL DEFAULT ''
      );
      -- Audit records are large; apart from the rows, listing never reads them.
      CREATE TABLE operation_audits (
        operation_id INTEGER PRIMARY KEY REFERENCES operations(id),
        audit_json   TEXT NOT NULL
      );
      CREATE INDEX operations_by_start ON operations(started_at);
      CREATE INDEX operations_by_chip_uid ON operations(chip_uid);
      CREATE INDEX operations_by_card_uid ON operations(card_uid);
      CREATE INDEX operations_by_source ON operations(source_path, source);
      CREATE INDEX operations_running ON operations(result) WHERE result = 'started';
    )sql"},
};
static_assert(kSteps.back().version == kSchemaVersion);

int user_version(SQLite::Database& db) { return db.execAndGet("PRAGMA user_version").getInt(); }

std::string newer_than_us(int version) {
  return unavailable(fmt::format("journal schema version {} is newer than this station ({})", version, kSchemaVersion));
}

}  // namespace

std::expected<void, std::string> migrate(SQLite::Database& db) {
  // A read first, so a current (or newer) file opens without a write lock, read-only too.
  int version = user_version(db);
  if (version > kSchemaVersion) return std::unexpected(newer_than_us(version));
  if (version == kSchemaVersion) return {};

  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  // Another process may have migrated the file while this one waited for the lock.
  version = user_version(db);
  if (version > kSchemaVersion) return std::unexpected(newer_than_us(version));
  if (version == kSchemaVersion) return {};
  if (version == 0 && db.execAndGet("SELECT count(*) FROM sqlite_master").getInt() > 0) {
    return std::unexpected(unavailable("the file holds another program's database"));
  }
  for (const Step& step : kSteps) {
    if (step.version > version) db.exec(step.sql);
  }
  // The version is our own constant: PRAGMA values cannot be bound.
  db.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
  transaction.commit();
  return {};
}

std::expected<void, std::string> check_readable(SQLite::Database& db) {
  const int version = user_version(db);
  if (version > kSchemaVersion) return std::unexpected(newer_than_us(version));
  if (version == 0) return std::unexpected(unavailable("the file holds no production journal"));
  return {};
}

}  // namespace vx::station::journal
