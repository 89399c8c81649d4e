// MonitorStop: ends a running presence monitor at once, from any thread, also while the
// monitor is blocked in a status-change wait, by cancelling that wait.
//
//   MonitorStop stop;
//   std::thread monitor([&] { run_monitor(api, std::move(sender), stop, scope, {MonitorWait::Notify}); });
//   ...
//   stop.request();  // before the monitor started, while it runs or after it ended
//   monitor.join();
//
// One MonitorStop serves one run_monitor call and outlives it. A stop stays requested.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vx/transport/pcsc_api.hpp"

namespace vx::transport {

namespace detail {
struct MonitorStopHooks;
}

// How often request() cancels a wait that has not ended yet, and for how long at most.
inline constexpr std::chrono::milliseconds kStopCancelRetry{10};
inline constexpr std::chrono::milliseconds kStopCancelPatience{1000};

class MonitorStop {
 public:
  MonitorStop() = default;
  MonitorStop(const MonitorStop&) = delete;
  MonitorStop& operator=(const MonitorStop&) = delete;

  // Sets the stop, so that the monitor starts no further wait, and cancels the wait it is in.
  // A cancel that reaches the service before the wait is set up there is lost (pcsc-lite
  // forgets it), so the cancel is repeated every kStopCancelRetry until the wait has ended,
  // for at most kStopCancelPatience; request() returns then. Called on the monitor's own
  // thread (from a backend callback inside the wait) it cancels once and returns.
  void request();
  [[nodiscard]] bool requested() const { return requested_.load(); }

 private:
  friend struct detail::MonitorStopHooks;

  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::condition_variable wait_ended_;
  // The wait in progress, while `waiting_` (all under mutex_).
  bool waiting_ = false;
  PcscApi* api_ = nullptr;
  PcscContext context_ = 0;
  std::thread::id monitor_thread_;
};

}  // namespace vx::transport
