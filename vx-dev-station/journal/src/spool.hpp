// The spool: ends of operations that the journal could not take when they happened (a full
// or failing disk, a file made read-only, a database server gone), kept as one synced file
// each in a folder of this station and written into the journal at the next chance. A fob
// provisioned while the journal failed keeps its record and is counted by its real outcome
// once the journal is back. Ends not even the folder could take are held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "vx/journal/operation.hpp"

namespace vx::journal {

class Spool {
 public:
  explicit Spool(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Keeps the end in a file of the folder (made, mode 0700, when missing); when that fails
  // it is held in memory and the error says why.
  [[nodiscard]] std::expected<void, std::string> keep(std::int64_t id, const OperationEnd& end,
                                                      const std::string& ended_at);
  // Ends kept, in memory and in the folder.
  [[nodiscard]] std::size_t count() const;

  // What writes one end into the journal: nothing when it ended the operation, the result it
  // had when it had ended before (logged, and the end dropped).
  using Land = std::function<std::expected<std::optional<std::string>, std::string>(
      std::int64_t id, const OperationEnd& end, const std::string& ended_at)>;
  // Lands the held ends, then the files in name order; an unreadable file is set aside as
  // ".unreadable". Stops at the first failure of `land`. How many landed.
  [[nodiscard]] std::expected<std::size_t, std::string> flush(const Land& land);

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

 private:
  struct HeldEnd {
    OperationEnd end;
    std::string ended_at;
  };
  std::filesystem::path folder_;
  std::map<std::int64_t, HeldEnd> held_;
};

}  // namespace vx::journal
