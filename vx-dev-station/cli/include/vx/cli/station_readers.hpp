// Which readers a station of several readers works on: the ones named with --reader, or
// every PICC reader (--readers picc), of those attached now.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "vx/cli/cli_options.hpp"

namespace vx::cli {

// In the order named, or listed for every PICC reader.
[[nodiscard]] std::vector<std::string> station_readers_attached(const CliOptions& options,
                                                                std::span<const std::string> attached);

}  // namespace vx::cli
