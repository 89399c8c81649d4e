#include "vx/transport/monitor_stop.hpp"

#include <algorithm>

namespace vx::transport {

void MonitorStop::request() {
  std::unique_lock lock(mutex_);
  requested_.store(true);
  const auto give_up = std::chrono::steady_clock::now() + kStopCancelPatience;
  // The lock is held across cancel: the monitor cannot leave the wait and release (or
  // replace) the context meanwhile, so the cancel never reaches a context it no longer owns.
  while (waiting_) {
    api_->cancel(context_);
    if (monitor_thread_ == std::this_thread::get_id()) return;
    const auto next = std::min(std::chrono::steady_clock::now() + kStopCancelRetry, give_up);
    if (wait_ended_.wait_until(lock, next, [this] { return !waiting_; })) return;
    if (std::chrono::steady_clock::now() >= give_up) return;
  }
}

}  // namespace vx::transport
