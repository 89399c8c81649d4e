// Copying a station's journal into another, the line's PostgreSQL database most often
// (`journal export --to postgresql://...`): every operation with its audit record, the
// container claims and the usage reports. An operation is known by its UUID wherever it is
// copied, so an export run twice copies nothing new: what the target holds is left, except
// an operation it holds as started, which takes the end the station recorded since.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vx::journal {

struct ExportCounts {
  std::size_t operations_copied = 0, operations_ended = 0, operations_present = 0;
  std::size_t claims_copied = 0, claims_present = 0;
  std::size_t usage_reports_copied = 0, usage_reports_present = 0;
  // Claims the target refused: the container belongs to another fob there. One line each.
  std::vector<std::string> conflicts{};
};

}  // namespace vx::journal
