// The spelling UIDs and container folder paths are stored and looked up in, so a lookup
// finds an operation however either side wrote them.
#pragma once

#include <string>
#include <string_view>

namespace vx::station::journal {

// Lower-case, as the station writes hex.
[[nodiscard]] std::string uid_key(std::string_view uid);

// Absolute, without "." / ".." parts or a trailing separator; symbolic links are left as
// they are (the operator's choice of path is what the journal shows). "" stays "".
[[nodiscard]] std::string folder_key(std::string_view path);

}  // namespace vx::station::journal
