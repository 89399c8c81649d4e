// The reader pacer's clock and sleep in virtual time: a sleep moves the clock on and is
// recorded, so tests see the pauses the bridge asks for without waiting for them.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "reader_pacer.hpp"

namespace vxbridge {

class VirtualPacing {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The seam for a ReaderPacer or a Bridge; this object must outlive them.
  PacingSeam seam() {
    return {[this] { return now(); }, [this](Duration d) { sleep(d); }};
  }

  std::chrono::steady_clock::time_point now() const {
    const std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point{} + elapsed_;
  }

  // Time that passes without a sleep (the card at work).
  void advance(Duration d) {
    const std::lock_guard lock(mutex_);
    elapsed_ += d;
  }

  std::vector<Duration> sleeps() const {
    const std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  void sleep(Duration d) {
    const std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    elapsed_ += d;
  }

  mutable std::mutex mutex_;
  Duration elapsed_{};
  std::vector<Duration> sleeps_;
};

}  // namespace vxbridge
