/*
 * Fails a tracker row with the short text where one is given, while the log and the returned error
 * keep the full text.
 */
#include "attempt_rows.hpp"

#include "log_target.hpp"

namespace vx::ulvo_flow::detail {

AttemptError AttemptRows::fail(std::string_view row, AttemptError error, const RowFailure& how) {
  if (how.log_at) log::log(*how.log_at, kLog, "{}", error.text);
  tracker_.fail(std::string(row), how.row_text.value_or(error.text));
  return error;
}

}  // namespace vx::ulvo_flow::detail
