// What a Journal holds: its one connection, guarded by a mutex so threads may share it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include <SQLiteCpp/Database.h>

#include "owner_lock.hpp"
#include "vx/station/journal/journal.hpp"

namespace vx::station::journal {

struct Journal::State {
  State(std::filesystem::path journal_path, Options journal_options, std::string station);

  [[nodiscard]] std::chrono::system_clock::time_point now() const { return options.clock(); }

  std::filesystem::path path;
  Options options;
  std::string station_id;
  std::mutex mutex;
  SQLite::Database db;
  OwnerLock owner;  // after db: released before the connection closes
};

}  // namespace vx::station::journal
