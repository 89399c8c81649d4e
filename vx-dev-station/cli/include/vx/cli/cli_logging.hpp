// The program's log pipeline: console lines on stderr, filtered by VX_LOG or by the default
// (more detail with --verbose); colours only on a terminal and never with --json.
#pragma once

#include <functional>
#include <string_view>

namespace vx::log {
class Filter;
}

namespace vx::cli {

inline constexpr const char* kDefaultLogFilter = "vx_station_cli=info,vx_dev_station=warn,vx_provision=warn";
inline constexpr const char* kVerboseLogFilter =
    "vx_station_cli=debug,vx_dev_station=info,vx_provision=info,vx_transport=info";

// VX_LOG's directives when `variable` is set and parses, else the default for `verbose`.
[[nodiscard]] log::Filter cli_log_filter(const char* variable, bool verbose);

void install_cli_logging(bool verbose, bool json);

// The same filter, each line handed to `line` ("WARN target: message") instead of written to
// stderr: the status board prints them above itself.
void install_cli_logging_through(std::function<void(std::string_view)> line, bool verbose);

}  // namespace vx::cli
