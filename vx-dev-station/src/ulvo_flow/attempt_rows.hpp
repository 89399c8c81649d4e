// The tracker rows of one attempt as its steps write them: a row begun, done, or failed with
// the attempt's error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vx/base/log.hpp"
#include "vx/station/step_tracker.hpp"
#include "vx/station/ulvo_flow/attempt_result.hpp"

namespace vx::station::ulvo_flow_detail {

// How a failed row shows: its own text where it differs from the error's, and the level at
// which the error's text is logged, if it is.
struct RowFailure {
  std::optional<std::string> row_text{};
  std::optional<log::Level> log_at{};
};

class AttemptRows {
 public:
  explicit AttemptRows(StepTracker& tracker) : tracker_(tracker) {}

  void header(std::string_view row) { tracker_.header(std::string(row)); }
  void begin(std::string_view row) { tracker_.begin(std::string(row)); }
  void done(std::string_view row) { tracker_.set(std::string(row), tracker_status::Done{}); }
  // Logs the error when asked, fails the row, and hands the error back to be returned.
  AttemptError fail(std::string_view row, AttemptError error, const RowFailure& how = {});

  [[nodiscard]] StepTracker& tracker() { return tracker_; }

 private:
  StepTracker& tracker_;
};

}  // namespace vx::station::ulvo_flow_detail
