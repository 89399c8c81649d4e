// The monitor's side of a MonitorStop: every status-change wait is announced before it
// starts and closed after it, so that request() cancels the right context, and only while
// that context is in a wait.
#pragma once

#include "vx/transport/monitor_stop.hpp"

namespace vx::transport::detail {

struct MonitorStopHooks {
  static const std::atomic<bool>& flag(const MonitorStop& stop) { return stop.requested_; }

  // False when a stop was requested: the wait must not start.
  static bool begin_wait(MonitorStop& stop, PcscApi& api, PcscContext context) {
    std::lock_guard lock(stop.mutex_);
    if (stop.requested_.load()) return false;
    stop.waiting_ = true;
    stop.api_ = &api;
    stop.context_ = context;
    stop.monitor_thread_ = std::this_thread::get_id();
    return true;
  }

  static void end_wait(MonitorStop& stop) {
    {
      std::lock_guard lock(stop.mutex_);
      stop.waiting_ = false;
      stop.api_ = nullptr;
    }
    stop.wait_ended_.notify_all();
  }
};

}  // namespace vx::transport::detail
