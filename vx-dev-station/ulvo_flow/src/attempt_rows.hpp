// The tracker rows of one attempt as its steps write them: a row begun, done, or failed with
// the attempt's error, and the row the attempt is at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vx/base/log.hpp"
#include "vx/station/step_tracker.hpp"
#include "vx/ulvo_flow/attempt_result.hpp"

namespace vx::ulvo_flow::detail {

// How a failed row shows: its own text where it differs from the error's, and the level at
// which the error's text is logged, if it is.
struct RowFailure {
  std::optional<std::string> row_text{};
  std::optional<log::Level> log_at{};
};

class AttemptRows {
 public:
  explicit AttemptRows(station::StepTracker& tracker) : tracker_(tracker) {}

  void header(std::string_view row) { tracker_.header(std::string(row)); }
  // `row` is one of the names in rows.hpp, which live as long as the program.
  void begin(std::string_view row) {
    tracker_.begin(std::string(row));
    current_ = row;
  }
  void done(std::string_view row) { tracker_.set(std::string(row), station::tracker_status::Done{}); }
  // Logs the error when asked, fails the row, and hands the error back to be returned.
  AttemptError fail(std::string_view row, AttemptError error, const RowFailure& how = {});

  [[nodiscard]] station::StepTracker& tracker() { return tracker_; }
  // The row begun last: where an attempt that ends now ended (empty before the first).
  [[nodiscard]] std::string_view current() const { return current_; }

 private:
  station::StepTracker& tracker_;
  std::string_view current_;
};

}  // namespace vx::ulvo_flow::detail
