// The machine's host name: what a station is called when it is not given a name.
#pragma once

#include <string>

namespace vx {

// gethostname(), or "unknown" when the system gives none.
[[nodiscard]] std::string host_name();

}  // namespace vx
