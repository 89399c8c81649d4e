// The one way the station writes a file that must survive a crash or a power cut: the whole
// text, synced, and the folder entry synced too, before the call returns.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vx {

enum class WriteMode {
  // Written beside the file and renamed over it: a reader finds the old file or the new
  // one whole, never half of one.
  Replace,
  // Created only when the name is free: of several writers, in this process or another
  // machine's on a shared folder, exactly one creates it; the others get errc::file_exists.
  // The file appears whole (written beside it, then linked to its name).
  CreateNew,
};

// Links are not followed at the file's own name. On failure nothing half-written is left
// under the file's name, and no temporary beside it.
[[nodiscard]] std::expected<void, std::error_code> write_file_durably(const std::filesystem::path& file,
                                                                      std::string_view text, WriteMode mode,
                                                                      mode_t permissions = 0644);

// Syncs a folder's entries (a file created, renamed or removed in it) to disk.
[[nodiscard]] std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

}  // namespace vx
