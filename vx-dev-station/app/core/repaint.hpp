// When the next frame is due. The frame logic asks for repaints ("now", "in 80 ms"); the
// window sleeps until the earliest one or until input arrives.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace vx::app {

class RepaintSchedule {
 public:
  using Delay = std::chrono::milliseconds;

  void request_now() { request_after(Delay{0}); }
  void request_after(Delay delay) { next_ = next_ ? std::min(*next_, delay) : delay; }

  // The earliest request since the last take, and forgets it.
  [[nodiscard]] std::optional<Delay> take() {
    const auto next = next_;
    next_.reset();
    return next;
  }
  [[nodiscard]] std::optional<Delay> peek() const { return next_; }

 private:
  std::optional<Delay> next_;
};

}  // namespace vx::app
