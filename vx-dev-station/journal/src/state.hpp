// What a Journal holds: its one connection, guarded by a mutex so threads may share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <expected>
#include <filesystem>

#include <SQLiteCpp/Database.h>

#include "owner_lock.hpp"
#include "vx/journal/journal.hpp"

namespace vx::journal {

// "<journal>-spool": where ends the file could not take wait (see Journal::spool_finish).
[[nodiscard]] std::filesystem::path spool_folder_for(const std::filesystem::path& journal);

// What every write of a Journal opened with open_read_only answers.
inline constexpr std::string_view kOpenedReadOnly = "production journal: opened read-only";

struct Journal::State {
  State(std::filesystem::path journal_path, Options journal_options, std::string station);
  // Over a connection that only reads (Journal::open_read_only).
  State(std::filesystem::path journal_path, Options journal_options, std::string station, SQLite::Database reader);

  // Before any write: a Journal opened read-only refuses it plainly, before SQLite would.
  [[nodiscard]] std::expected<void, std::string> writable() const {
    if (read_only) return std::unexpected(std::string(kOpenedReadOnly));
    return {};
  }

  [[nodiscard]] std::chrono::system_clock::time_point now() const { return options.clock(); }

  // Writes an end into the file (with the lock held): nothing when it ended the operation
  // now, the result it had when it had ended before (an end spooled twice).
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> end_operation(std::int64_t id,
                                                                                    const OperationEnd& end,
                                                                                    const std::string& ended_at);
  // Lands the spooled and held ends (with the lock held); how many landed.
  [[nodiscard]] std::expected<std::size_t, std::string> flush_spool();

  std::filesystem::path path;
  Options options;
  std::string station_id;
  bool read_only = false;
  // Ends neither the file nor the spool folder could take, kept until one of them can.
  struct HeldEnd {
    OperationEnd end;
    std::string ended_at;
  };
  std::map<std::int64_t, HeldEnd> held_ends;
  std::mutex mutex;
  SQLite::Database db;
  OwnerLock owner;  // after db: released before the connection closes
};

}  // namespace vx::journal
