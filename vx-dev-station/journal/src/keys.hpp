// The spelling UIDs and container folder paths are stored and looked up in, so a lookup
// finds an operation however either side wrote them.
#pragma once

#include <string>
#include <string_view>

namespace vx::journal {

// Lower-case, as the station writes hex.
[[nodiscard]] std::string uid_key(std::string_view uid);

// Absolute, without "." / ".." parts or a trailing separator; symbolic links are left as
// they are (the operator's choice of path is what the journal shows). "" stays "".
[[nodiscard]] std::string folder_key(std::string_view path);

// The SPID hash a container folder's name carries (the text after its last '-', 40 hex
// digits), in lower case; "" for a name that carries none.
[[nodiscard]] std::string spid_key(std::string_view folder_name);

// The folder's real path: links and '..' resolved (the folder_key of the path when it
// cannot be resolved, a folder that is gone).
[[nodiscard]] std::string real_folder_key(std::string_view path);

}  // namespace vx::journal
