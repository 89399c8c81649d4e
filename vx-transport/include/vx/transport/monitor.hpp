// The card presence monitor: a thread body that watches the PC/SC readers (every one, or
// the ones it is given) and reports a card placed on or lifted from a reader, readers
// disappearing, and service failures. It either polls (the default) or waits on the
// service's notifications (MonitorWait::Notify).
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vx/base/channel.hpp"
#include "vx/transport/monitor_stop.hpp"
#include "vx/transport/pcsc_api.hpp"

namespace vx::transport {

// No reader the monitor watches is attached (or none could be listed).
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

// The readers a monitor watches: every reader the service lists, or only those named. A
// reader outside the scope is never looked at: a card on it is no event, and it is no reader
// for ReaderAbsent either. The one tracked card is tracked within the scope.
class ReaderScope {
 public:
  [[nodiscard]] static ReaderScope every_reader() { return ReaderScope(std::nullopt); }
  [[nodiscard]] static ReaderScope only(std::vector<std::string> readers) { return ReaderScope(std::move(readers)); }

  [[nodiscard]] bool covers(std::string_view reader) const;
  // The listed readers it covers, in their order.
  [[nodiscard]] std::vector<std::string> watched(std::vector<std::string> listed) const;

 private:
  explicit ReaderScope(std::optional<std::vector<std::string>> readers) : readers_(std::move(readers)) {}
  std::optional<std::vector<std::string>> readers_;  // none: every reader
};

// How the monitor waits for the next change.
enum class MonitorWait {
  // A short status-change wait (kStatusChangeTimeoutMs); after a quiet one the states are
  // forgotten and the monitor pauses kStatusChangeFailurePause: a fresh look about every
  // 1.1 s, so a placed card waits up to that long to be reported.
  Poll,
  // One blocking wait on the service's notifications (the reader-list notification entry
  // included, so readers attached or removed end it too), with the states kept between
  // waits: a change is reported as soon as the service tells it. Stop it with a MonitorStop.
  Notify,
};

struct MonitorOptions {
  MonitorWait wait = MonitorWait::Poll;
};

// Runs until `stop` is seen at the top of a pass, or at once when no PC/SC context can be
// established at start. The sender is dropped on return, which ends the receiver's queue.
// These poll: a stop flag alone cannot end a blocking wait.
void run_monitor(Sender<MonitorEvent> events, const std::atomic<bool>& stop);
void run_monitor(PcscApi& api, Sender<MonitorEvent> events, const std::atomic<bool>& stop,
                 ReaderScope scope = ReaderScope::every_reader());
// As above, waiting as `options` says; `stop.request()` ends the monitor at once, also in
// the middle of a wait (in Poll mode a pause still runs to its end). Both modes report the
// same events by the same rules; the pauses after service failures are the same too.
void run_monitor(Sender<MonitorEvent> events, MonitorStop& stop, ReaderScope scope = ReaderScope::every_reader(),
                 MonitorOptions options = {});
void run_monitor(PcscApi& api, Sender<MonitorEvent> events, MonitorStop& stop,
                 ReaderScope scope = ReaderScope::every_reader(), MonitorOptions options = {});

// "CardPresent(\"reader\")" and the like, for logs and tools.
[[nodiscard]] std::string describe(const MonitorEvent& event);

}  // namespace vx::transport
