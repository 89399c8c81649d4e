// The window's logging targets.
#pragma once

#include <string_view>

namespace vx::app {

inline constexpr std::string_view kAppLog = "vx_dev_station::app";
// Where the window notes, at debug level, the moment a worker's result arrives (the
// benchmarks time the tabs by it).
inline constexpr std::string_view kResultsLog = "vx_dev_station::app::results";

}  // namespace vx::app
