// A token clock for tests: it stands still until the test moves it. Copies share one reading,
// so the test, the client it was given to and the keeper thread all see the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "vx/ulvo/client.hpp"

namespace vx::ulvo::test {

class ManualClock {
 public:
  [[nodiscard]] Clock::time_point now() const { return read(*ticks_); }
  void advance(Clock::duration by) { ticks_->fetch_add(by.count()); }
  // For ConnectOptions::clock or a client made directly; it keeps the reading alive.
  [[nodiscard]] ClockSource source() const {
    return [ticks = ticks_] { return read(*ticks); };
  }

 private:
  using Ticks = std::atomic<Clock::rep>;
  static Clock::time_point read(const Ticks& ticks) { return Clock::time_point(Clock::duration(ticks.load())); }
  std::shared_ptr<Ticks> ticks_ = std::make_shared<Ticks>(0);
};

}  // namespace vx::ulvo::test
