// What a Journal handle holds: its back end, and the rules both back ends keep (one call at
// a time, the clock, read-only refusals, the spool).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend.hpp"
#include "spool.hpp"
#include "vx/journal/journal.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal {

// What every write of a Journal opened with open_read_only answers.
inline constexpr std::string_view kOpenedReadOnly = "production journal: opened read-only";

struct Journal::State {
  State(std::unique_ptr<Backend> store, std::filesystem::path where, Options journal_options, bool only_reads)
      : backend(std::move(store)),
        location(std::move(where)),
        options(std::move(journal_options)),
        read_only(only_reads),
        spool(backend->spool_folder()) {}

  [[nodiscard]] std::expected<void, std::string> writable() const {
    if (read_only) return std::unexpected(std::string(kOpenedReadOnly));
    return {};
  }
  [[nodiscard]] std::string now() const { return format_utc(options.clock()); }

  // With the lock held.
  [[nodiscard]] std::expected<std::size_t, std::string> flush_spool() {
    return spool.flush([this](std::int64_t id, const OperationEnd& end, const std::string& ended_at) {
      return backend->end_operation(id, end, ended_at);
    });
  }

  std::unique_ptr<Backend> backend;
  std::filesystem::path location;
  Options options;
  bool read_only = false;
  Spool spool;
  std::mutex mutex;
};

}  // namespace vx::journal
