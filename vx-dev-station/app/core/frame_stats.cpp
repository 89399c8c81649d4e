#include "core/frame_stats.hpp"

#include <fmt/format.h>

namespace vx::app {

std::optional<std::string> FrameStats::add(Clock::time_point start, Clock::duration work) {
  if (!period_start_) period_start_ = start;
  ++frames_;
  total_ += work;
  if (work > longest_) longest_ = work;
  const auto elapsed = start + work - *period_start_;
  if (elapsed < period_) return std::nullopt;

  using Ms = std::chrono::duration<double, std::milli>;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::string line = fmt::format("frames: {} in {:.1f} s ({:.1f}/s), frame work mean {:.2f} ms, max {:.2f} ms",
                                 frames_, seconds, static_cast<double>(frames_) / seconds,
                                 Ms(total_).count() / static_cast<double>(frames_), Ms(longest_).count());
  period_start_.reset();
  frames_ = 0;
  total_ = {};
  longest_ = {};
  return line;
}

}  // namespace vx::app
