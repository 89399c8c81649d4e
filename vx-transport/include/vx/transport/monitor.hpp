// The card presence monitor: a thread body that watches every PC/SC reader and reports a
// card placed on or lifted from a reader, readers disappearing, and service failures.
#pragma once

#include <atomic>
#include <string>
#include <variant>

#include "vx/base/channel.hpp"
#include "vx/transport/pcsc_api.hpp"

namespace vx::transport {

struct ReaderAbsent {
  bool operator==(const ReaderAbsent&) const = default;
};
struct CardPresent {
  std::string reader;
  bool operator==(const CardPresent&) const = default;
};
struct CardAbsent {
  bool operator==(const CardAbsent&) const = default;
};
struct MonitorFailure {
  std::string text;  // already worded for display
  bool operator==(const MonitorFailure&) const = default;
};

using MonitorEvent = std::variant<ReaderAbsent, CardPresent, CardAbsent, MonitorFailure>;

inline constexpr std::chrono::milliseconds kNoReaderPause{2000};
inline constexpr std::chrono::milliseconds kServiceFailurePause{3000};
inline constexpr std::chrono::milliseconds kStatusChangeFailurePause{1000};
inline constexpr std::uint32_t kStatusChangeTimeoutMs = 100;

// Runs until `stop` is seen at the top of a pass, or at once when no PC/SC context can be
// established at start. The sender is dropped on return, which ends the receiver's queue.
void run_monitor(Sender<MonitorEvent> events, const std::atomic<bool>& stop);
void run_monitor(PcscApi& api, Sender<MonitorEvent> events, const std::atomic<bool>& stop);

// "CardPresent(\"reader\")" and the like, for logs and tools.
[[nodiscard]] std::string describe(const MonitorEvent& event);

}  // namespace vx::transport
