// Frame timing for diagnosis: how many frames the window drew and how long each took,
// summed up once per period (logged at debug level under vx_dev_station::app::frames).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vx::app {

class FrameStats {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FrameStats(std::chrono::seconds period = std::chrono::seconds(10)) : period_(period) {}

  // One frame that started at `start` and took `work`; the summary line when a period ended.
  [[nodiscard]] std::optional<std::string> add(Clock::time_point start, Clock::duration work);

 private:
  std::chrono::seconds period_;
  std::optional<Clock::time_point> period_start_;
  std::uint64_t frames_ = 0;
  Clock::duration total_{};
  Clock::duration longest_{};
};

}  // namespace vx::app
