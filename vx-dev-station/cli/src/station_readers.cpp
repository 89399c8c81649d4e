/*
 * Picks the readers a station works on from those attached: the PICC ones, or the configured names
 * in their configured order, skipping names not attached.
 */
#include "vx/cli/station_readers.hpp"

#include <algorithm>

#include "vx/transport/readers.hpp"

namespace vx::cli {

std::vector<std::string> station_readers_attached(const CliOptions& options, std::span<const std::string> attached) {
  if (options.every_picc_reader) return transport::picc_readers(attached);
  std::vector<std::string> readers;
  for (const auto& name : options.station_readers) {
    if (std::find(attached.begin(), attached.end(), name) != attached.end()) readers.push_back(name);
  }
  return readers;
}

}  // namespace vx::cli
