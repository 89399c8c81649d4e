// The read-only reads of the journal file: a connection opened for reading alone, the file's
// schema version checked, then the same columns the Journal's own reads select.
#include "vx/station/journal/read_only.hpp"

#include <algorithm>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "errors.hpp"
#include "rows.hpp"
#include "reader.hpp"

namespace vx::station::journal {
namespace {

constexpr int kBusyMillis = 5000;

}  // namespace

std::expected<std::vector<Operation>, std::string> read_latest_operations(const std::filesystem::path& journal,
                                                                          std::size_t limit) {
  return guarded([&]() -> std::expected<std::vector<Operation>, std::string> {
    auto reader = open_reader(journal, kBusyMillis);
    if (!reader) return std::unexpected(reader.error());
    SQLite::Database& db = *reader;
    SQLite::Statement select(
        db, fmt::format("SELECT {}{} ORDER BY o.started_at DESC, o.id DESC LIMIT :limit", kOperationColumns,
                        kWithoutAudit));
    select.bind(":limit", static_cast<std::int64_t>(limit));
    std::vector<Operation> operations;
    operations.reserve(std::min<std::size_t>(limit, 1024));
    while (select.executeStep()) {
      auto op = read_operation(select);
      if (!op) return std::unexpected(op.error());
      operations.push_back(std::move(*op));
    }
    return operations;
  });
}

std::expected<std::optional<Operation>, std::string> read_operation(const std::filesystem::path& journal,
                                                                    std::int64_t id) {
  return guarded([&]() -> std::expected<std::optional<Operation>, std::string> {
    auto reader = open_reader(journal, kBusyMillis);
    if (!reader) return std::unexpected(reader.error());
    SQLite::Database& db = *reader;
    return fetch_operation(db, id);
  });
}

}  // namespace vx::station::journal
