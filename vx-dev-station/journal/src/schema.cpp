#include "schema.hpp"

#include <array>
#include <optional>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "errors.hpp"
#include "keys.hpp"

namespace vx::journal {
namespace {

// One move of the schema to `version`. `sql` may hold several statements, since Database::exec
// runs them all. Both parts run inside migrate's transaction, so the rows `after` writes are
// committed or rolled back together with the tables.
struct Step {
  int version;  // the version the file has once this step ran
  const char* sql;
  void (*after)(SQLite::Database&) = nullptr;  // what SQL alone cannot do, run after `sql`
};

// Folders that went to a fob before claims were kept count as claimed by the first fob the
// journal names for them, as they counted as used before: a container of this station's
// past is never handed out again. A name without a SPID hash claims nothing.
void claim_recorded_containers(SQLite::Database& db) {
  // Id order decides who owns a container: when rows 3 and 8 name folders with the same SPID hash,
  // row 3 makes the claim and row 8 adds nothing.
  SQLite::Statement rows(db,
                         "SELECT id, started_at, station_id, chip_uid, source, source_path FROM operations "
                         "WHERE flow IN ('provision', 'production') AND source <> '' ORDER BY id");
  // OR IGNORE leans on the UNIQUE constraint on spid; without that constraint a later fob would
  // get a second claim on the same container.
  SQLite::Statement insert(db,
                           "INSERT OR IGNORE INTO container_claims (spid, name, real_path, chip_uid, operation_id, "
                           "station_id, claimed_at, from_rows) VALUES (?, ?, ?, ?, ?, ?, ?, 1)");
  while (rows.executeStep()) {
    const std::string name = rows.getColumn(4).getString();
    const std::string spid = spid_key(name);
    if (spid.empty()) continue;
    // Parameters count from 1 in the order of the INSERT, columns from 0 in the order of the
    // SELECT. The row's started_at (column 1) becomes claimed_at.
    insert.bind(1, spid);
    insert.bind(2, name);
    insert.bind(3, rows.getColumn(5).getString());
    insert.bind(4, rows.getColumn(3).getString());
    insert.bind(5, rows.getColumn(0).getInt64());
    insert.bind(6, rows.getColumn(2).getString());
    insert.bind(7, rows.getColumn(1).getString());
    insert.exec();
    // SQLite refuses to bind a statement that has run and was not reset, so the next row needs
    // this.
    insert.reset();
  }
}

// Gives each existing row its own UUID: SQLite evaluates the random functions anew for every row.
// The update has to come first, because step 3 leaves '' in all rows and a unique index over two
// equal values cannot be built.
void give_rows_uuids(SQLite::Database& db) {
  db.exec(fmt::format("UPDATE operations SET uuid = {}", kNewUuidSql));
  // ALTER TABLE cannot add a UNIQUE column in SQLite, hence a separate index. The column's default
  // stays '', so inserts must supply a UUID: at most one row could ever go without.
  db.exec("CREATE UNIQUE INDEX operations_by_uuid ON operations(uuid)");
}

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
    Step{2, R"sql(
      -- 1 once the container's data went to the fob (its claim was taken right before).
      ALTER TABLE operations ADD COLUMN container_written INTEGER NOT NULL DEFAULT 0;
      UPDATE operations SET container_written = 1 WHERE flow IN ('provision', 'production') AND source <> '';
      -- Which fob each container belongs to. The SPID hash is the identity a container
      -- carries: the database itself refuses a second fob for it, copies of a folder included.
      CREATE TABLE container_claims (
        id           INTEGER PRIMARY KEY AUTOINCREMENT,
        spid         TEXT NOT NULL UNIQUE,  -- lower case
        name         TEXT NOT NULL,         -- the folder's name
        real_path    TEXT NOT NULL,         -- the folder's path with links and '..' resolved
        chip_uid     TEXT NOT NULL,
        operation_id INTEGER,
        station_id   TEXT NOT NULL,
        claimed_at   TEXT NOT NULL,
        -- 1: taken from the rows of a journal kept before claims were (no claim file beside it)
        from_rows    INTEGER NOT NULL DEFAULT 0
      );
      CREATE INDEX container_claims_by_path ON container_claims(real_path);
      -- The usage reports of server-driven fobs, until the key server took them.
      CREATE TABLE usage_reports (
        operation_id INTEGER PRIMARY KEY REFERENCES operations(id),
        container    TEXT NOT NULL,            -- the container's UUID
        report_json  TEXT NOT NULL,            -- what is sent again; no key material
        state        TEXT NOT NULL,            -- 'pending', 'sent'
        attempts     INTEGER NOT NULL DEFAULT 0,
        last_error   TEXT NOT NULL DEFAULT '',
        updated_at   TEXT NOT NULL
      );
      CREATE INDEX usage_reports_pending ON usage_reports(state) WHERE state = 'pending';
    )sql",
         claim_recorded_containers},
    Step{3, R"sql(
      -- Names the operation wherever the journal is copied (journal export), so a copy made
      -- twice holds each operation once. Rows from before get one of their own.
      ALTER TABLE operations ADD COLUMN uuid TEXT NOT NULL DEFAULT '';
    )sql",
         give_rows_uuids},
    Step{4, R"sql(
      -- Which keys an operation used: its key profile's label and the keys' check values
      -- (never a key). Empty for operations on keys of no profile and rows from before.
      ALTER TABLE operations ADD COLUMN key_profile TEXT NOT NULL DEFAULT '';
      ALTER TABLE operations ADD COLUMN kcv_enc TEXT NOT NULL DEFAULT '';
      ALTER TABLE operations ADD COLUMN kcv_mac TEXT NOT NULL DEFAULT '';
      ALTER TABLE operations ADD COLUMN kcv_dek TEXT NOT NULL DEFAULT '';
    )sql"},
};
// Stops the build when a step is added without raising kSchemaVersion, or the other way round. It
// looks at the last entry alone, so keep the steps in ascending order: migrate runs them as they
// stand here.
static_assert(kSteps.back().version == kSchemaVersion);

// SQLite stores this number in the file header without using it itself; a file nobody has stamped
// reads as 0.
int user_version(SQLite::Database& db) { return db.execAndGet("PRAGMA user_version").getInt(); }

std::string newer_than_us(int version) {
  return unavailable(fmt::format("journal schema version {} is newer than this station ({})", version, kSchemaVersion));
}

}  // namespace

// A file at version 2 runs steps 3 and 4, a new file at 0 runs all four, and a current file
// returns before any transaction starts. When steps are due the connection must have no
// transaction open, as SQLite does not nest BEGIN.
std::expected<void, std::string> migrate(SQLite::Database& db) {
  // A read first, so a current (or newer) file opens without a write lock, read-only too.
  int version = user_version(db);
  if (version > kSchemaVersion) return std::unexpected(newer_than_us(version));
  if (version == kSchemaVersion) return {};

  // IMMEDIATE takes the write lock at BEGIN, so the version read below cannot change before the
  // commit. Any return or exception before commit() rolls everything back through the destructor,
  // so no file is left between two versions.
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  // Another process may have migrated the file while this one waited for the lock.
  version = user_version(db);
  if (version > kSchemaVersion) return std::unexpected(newer_than_us(version));
  if (version == kSchemaVersion) return {};
  // Has to stand before the first step, so that another program's database is refused while it is
  // still unchanged.
  if (auto ours = check_ours(db); !ours) return ours;
  for (const Step& step : kSteps) {
    if (step.version <= version) continue;
    db.exec(step.sql);
    // Runs before the next step's SQL, so it sees the tables exactly as its own step left them:
    // the function of step 2 cannot use the uuid column that step 3 adds.
    if (step.after != nullptr) step.after(db);
  }
  // Our own constants: PRAGMA values cannot be bound.
  db.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
  // Both numbers live in the file header and commit with the tables. A journal of schema 1, whose
  // id was still 0, receives its id here.
  db.exec(fmt::format("PRAGMA application_id = {}", kApplicationId));
  transaction.commit();
  return {};
}

std::expected<void, std::string> check_ours(SQLite::Database& db) {
  // One snapshot for the three reads: a station making the file meanwhile must not be seen
  // half way (no id yet, but tables already).
  std::optional<SQLite::Transaction> snapshot;
  // Autocommit is off inside a transaction, as when migrate calls this; a second BEGIN would fail
  // there, and the outer transaction already gives one view. Otherwise DEFERRED takes no write
  // lock, and the destructor ends the snapshot on return.
  if (sqlite3_get_autocommit(db.getHandle()) != 0) snapshot.emplace(db, SQLite::TransactionBehavior::DEFERRED);
  const int id = db.execAndGet("PRAGMA application_id").getInt();
  const int version = user_version(db);
  // sqlite_master also lists indexes, views and triggers, so one of any kind makes the file not
  // empty. With id 0, version 0 passes only when empty, while version 2 passes as an older
  // journal. A foreign id other than 0 is refused at any version.
  const bool empty = db.execAndGet("SELECT count(*) FROM sqlite_master").getInt() == 0;
  // Journals of schema 1 were written before the application id was set.
  const bool ours = id == kApplicationId || (id == 0 && version >= 1) || (id == 0 && version == 0 && empty);
  if (!ours) return std::unexpected(unavailable("the file holds another program's database"));
  if (version > kSchemaVersion) return std::unexpected(newer_than_us(version));
  return {};
}

// check_ours lets a new, empty file through because migrate can fill it. A connection that only
// reads cannot, so version 0 is an error here.
std::expected<void, std::string> check_readable(SQLite::Database& db) {
  if (auto ours = check_ours(db); !ours) return ours;
  // Unless the caller holds a transaction, the snapshot of check_ours has ended and this read may
  // see a newer commit, so the upper bound is tested again.
  const int version = user_version(db);
  if (version > kSchemaVersion) return std::unexpected(newer_than_us(version));
  if (version == 0) return std::unexpected(unavailable("the file holds no production journal"));
  return {};
}

}  // namespace vx::journal
