// When the next frame is due. The frame logic asks for repaints ("now", "in 100 ms"); the
// window sleeps until the earliest one, until input arrives, or until another thread wakes it
// (a message sent on one of the window's queues, a tracker row written). Messages therefore
// need no repaint timer: the timed repaints are for what moves on screen by itself.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace vx::app {

// How often a spinner is drawn anew while one shows.
inline constexpr std::chrono::milliseconds kSpinnerFrame{100};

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
