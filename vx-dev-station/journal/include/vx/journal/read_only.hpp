// Reads of the journal file through a connection of their own that only reads, for a reader
// beside the station's own Journal (the window's Journal tab, off its thread, while the card
// workers write). The file is neither created nor changed; a missing file, one that holds no
// journal and one from a newer station are errors. Errors read
// "production journal unavailable: ...".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vx/journal/operation.hpp"

namespace vx::journal {

// The `limit` newest operations (by start, then id), newest first, without audit records.
[[nodiscard]] std::expected<std::vector<Operation>, std::string> read_latest_operations(
    const std::filesystem::path& journal, std::size_t limit);

// One operation with its audit record; nothing when there is no such id.
[[nodiscard]] std::expected<std::optional<Operation>, std::string> read_operation(
    const std::filesystem::path& journal, std::int64_t id);

// A connection of the same kind kept open to tell whether the journal changed: SQLite's data
// version on it moves whenever another connection commits (another process, or the station's
// own Journal) and stays put otherwise. Versions of two connections say nothing about each
// other. A file removed or replaced at the path since the open is an error: open anew.
class ChangeWatch {
 public:
  [[nodiscard]] static std::expected<ChangeWatch, std::string> open(const std::filesystem::path& journal);

  ChangeWatch(ChangeWatch&&) noexcept;
  ChangeWatch& operator=(ChangeWatch&&) noexcept;
  ~ChangeWatch();

  // The data version now; one thread at a time.
  [[nodiscard]] std::expected<std::int64_t, std::string> data_version();

 private:
  struct Connection;
  explicit ChangeWatch(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace vx::journal
