/*
 * Gives station statuses their words and puts one progress line together. A stage in progress
 * reads "started", the same word as a started step.
 */
#include "vx/cli/progress_line.hpp"

#include <fmt/format.h>

#include "vx/base/text.hpp"

namespace vx::cli {
std::string_view status_word(station::StepStatus status) {
  switch (status) {
    case station::StepStatus::Started: return "started";
    case station::StepStatus::Done: return "done";
    case station::StepStatus::Failed: return "failed";
  }
  return "";
}

std::string_view status_word(station::StageStatus status) {
  switch (status) {
    case station::StageStatus::InProgress: return "started";
    case station::StageStatus::Done: return "done";
    case station::StageStatus::Failed: return "failed";
  }
  return "";
}

std::string progress_line(std::string_view command, std::string_view step, std::string_view status,
                          std::string_view detail) {
  std::string line = fmt::format("[{}] {}: {}", command, step, status);
  const std::string_view remark = trim_white_space(detail);
  // A detail of blanks alone adds nothing. Otherwise "(2 of 3)" gives "[cmd] step: done (2 of 3)",
  // while "2 of 3" gives "[cmd] step: done - 2 of 3".
  if (remark.empty()) return line;
  line += remark.starts_with('(') ? " " : " - ";
  line += remark;
  return line;
}

}  // namespace vx::cli
