#include "vx/transport/monitor.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "vx/base/log.hpp"
#include "vx/transport/readers.hpp"
#include "monitor_stop_hooks.hpp"

namespace vx::transport {
namespace {

constexpr std::string_view kLog = "vx_transport::monitor";

// Results that mean our context no longer reaches a running service: the service stopped,
// or it was restarted and no longer knows the context.
bool context_lost(PcscCode rv) {
  return rv == pcsc::kNoService || rv == pcsc::kServiceStopped || rv == pcsc::kInvalidHandle ||
         rv == pcsc::kCommError;
}

class Monitor {
 public:
  Monitor(PcscApi& api, Sender<MonitorEvent> events, const std::atomic<bool>& stop, MonitorStop* stopper,
          ReaderScope scope, MonitorWait mode)
      : api_(api), events_(std::move(events)), stop_(stop), stopper_(stopper), scope_(std::move(scope)), mode_(mode) {}

  void run() {
    PcscCode rv = api_.establish_context(pcsc::kScopeUser, context_);
    if (rv != pcsc::kSuccess) {
      send(MonitorFailure{"PC/SC context: " + pcsc_describe(rv)});
      return;
    }
    has_context_ = true;
    log::debug(kLog, "presence monitor started ({})", mode_ == MonitorWait::Notify ? "notify" : "poll");
    while (!stop_.load()) {
      if (mode_ == MonitorWait::Notify) {
        notify_pass();
      } else {
        poll_pass();
      }
    }
    if (has_context_) api_.release_context(context_);
    log::debug(kLog, "presence monitor stopped");
  }

 private:
  void poll_pass() {
    if (!has_context_ && !reestablish()) return;

    auto readers = list_readers(api_, context_);
    if (readers) *readers = scope_.watched(std::move(*readers));
    if (!readers && readers.error().kind == ReaderError::Kind::Service) {
      service_failure(readers.error());
      return;
    }
    if (!readers || readers->empty()) {
      drop_tracked();
      send(ReaderAbsent{});
      api_.sleep_for(kNoReaderPause);
      forget_readers();
      return;
    }
    if (*readers != known_) {
      if (tracked_ && std::find(readers->begin(), readers->end(), *tracked_) == readers->end()) {
        drop_tracked();
      }
      known_ = std::move(*readers);
      states_.clear();
      for (const auto& name : known_) {
        if (name.find('\0') == std::string::npos) states_.push_back({name, pcsc::kStateUnaware, 0});
      }
    }

    const PcscCode rv = wait(kStatusChangeTimeoutMs);
    if (rv == pcsc::kCancelled && stop_.load()) return;
    if (rv != pcsc::kSuccess) {
      failed_wait(rv);
      return;
    }
    look_at_states();
  }

  // The readers are listed only when they may have changed (at start, after the reader-list
  // notification or a reader gone, after a failure); the states of readers still there are
  // kept, so every wait continues from what the last one saw.
  void notify_pass() {
    if (!has_context_ && !reestablish()) return;
    if (relist_ && !relist()) return;

    const PcscCode rv = wait(pcsc::kInfiniteTimeout);
    // A quiet wait, a cancel by someone else, or ours (the loop then ends): wait again.
    if (rv == pcsc::kTimeout || rv == pcsc::kCancelled) return;
    if (rv != pcsc::kSuccess) {
      failed_wait(rv);
      return;
    }
    if (std::none_of(states_.begin(), states_.end(),
                     [](const PcscReaderState& state) { return (state.event_state & pcsc::kStateChanged) != 0; })) {
      // A service that ends the wait with nothing changed would have us spin; look afresh
      // after the pause, as after a failed wait.
      log::debug(kLog, "status change wait ended with nothing changed");
      forget_readers();
      api_.sleep_for(kStatusChangeFailurePause);
      return;
    }
    relist_ = readers_came_or_went();
    look_at_states();
    // A card left lying on another reader while the tracked one was lifted is the one to
    // track now (polling finds it at its next fresh look).
    if (!tracked_) {
      const auto lying = std::find_if(states_.begin(), states_.end(), [](const PcscReaderState& state) {
        return state.reader != pcsc::kPnpNotification && (state.event_state & pcsc::kStatePresent) != 0;
      });
      if (lying != states_.end()) track(*lying);
    }
  }

  // Notify mode: lists the watched readers and rebuilds the wait's states, the reader-list
  // notification entry last. False when the pass ends here.
  bool relist() {
    auto readers = list_readers(api_, context_);
    if (readers) *readers = scope_.watched(std::move(*readers));
    if (!readers && readers.error().kind == ReaderError::Kind::Service) {
      service_failure(readers.error());
      return false;
    }
    if (!readers) readers.emplace();  // no readers attached
    if (tracked_ && std::find(readers->begin(), readers->end(), *tracked_) == readers->end()) drop_tracked();

    std::vector<PcscReaderState> next;
    for (const auto& name : *readers) {
      if (name.find('\0') == std::string::npos) next.push_back(kept_state(name));
    }
    next.push_back(kept_state(pcsc::kPnpNotification));
    states_ = std::move(next);
    known_ = std::move(*readers);
    relist_ = false;
    // Said once each time the readers go; polling says it again every kNoReaderPause.
    if (known_.empty() && !said_reader_absent_) send(ReaderAbsent{});
    return true;
  }

  PcscReaderState kept_state(const std::string& reader) const {
    const auto it = std::find_if(states_.begin(), states_.end(),
                                 [&](const PcscReaderState& state) { return state.reader == reader; });
    return it != states_.end() ? *it : PcscReaderState{reader, pcsc::kStateUnaware, 0};
  }

  // Whether the last wait says the reader list changed: the notification entry moved on (its
  // first answer, to an unaware state, covers a reader attached while the list was read),
  // or a watched reader is gone.
  bool readers_came_or_went() const {
    return std::any_of(states_.begin(), states_.end(), [](const PcscReaderState& state) {
      if (state.reader == pcsc::kPnpNotification) return (state.event_state & pcsc::kStateChanged) != 0;
      return (state.event_state & (pcsc::kStateUnknown | pcsc::kStateUnavailable)) != 0;
    });
  }

  // One status-change wait, announced to the MonitorStop so that request() can cancel it.
  // kCancelled without a wait when a stop was requested.
  PcscCode wait(std::uint32_t timeout_ms) {
    if (stopper_ != nullptr && !detail::MonitorStopHooks::begin_wait(*stopper_, api_, context_)) {
      return pcsc::kCancelled;
    }
    const PcscCode rv = api_.get_status_change(context_, timeout_ms, states_);
    if (stopper_ != nullptr) detail::MonitorStopHooks::end_wait(*stopper_);
    return rv;
  }

  void failed_wait(PcscCode rv) {
    if (rv != pcsc::kTimeout) log::debug(kLog, "status change wait: {}", pcsc_describe(rv));
    if (context_lost(rv)) release();
    forget_readers();
    api_.sleep_for(kStatusChangeFailurePause);
  }

  void service_failure(const ReaderError& error) {
    drop_tracked();
    send(MonitorFailure{error.text()});
    if (context_lost(error.code)) release();
    api_.sleep_for(kServiceFailurePause);
  }

  void look_at_states() {
    for (auto& state : states_) {
      const bool present = (state.event_state & pcsc::kStatePresent) != 0;
      const bool tracked_here = tracked_ && *tracked_ == state.reader;
      if (tracked_here && present && card_events(state.event_state) != tracked_events_) {
        // Lifted and replaced between two looks (polling forgets the states after a quiet
        // wait, so its wait alone cannot tell): the count of card events moved on.
        log::debug(kLog, "card on {} was replaced between two passes", state.reader);
        drop_tracked();
        track(state);
      } else if ((state.event_state & pcsc::kStateChanged) != 0) {
        if (present && !tracked_) {
          track(state);
        } else if ((state.event_state & pcsc::kStateEmpty) != 0 && tracked_here) {
          drop_tracked();
        }
      }
      state.current_state = state.event_state;
    }
  }

  // pcsc-lite and WinSCard count a reader's card insertions and removals in the upper half
  // of its event state.
  static std::uint16_t card_events(std::uint32_t event_state) {
    return static_cast<std::uint16_t>(event_state >> 16);
  }

  void track(const PcscReaderState& state) {
    tracked_ = state.reader;
    tracked_events_ = card_events(state.event_state);
    send(CardPresent{state.reader});
  }

  // The service went away under us (stopped or restarted): a fresh context is the only
  // way back, so try once per pass until the service answers again.
  bool reestablish() {
    const PcscCode rv = api_.establish_context(pcsc::kScopeUser, context_);
    if (rv == pcsc::kSuccess) {
      has_context_ = true;
      log::info(kLog, "PC/SC service reachable again; presence monitor resumed");
      return true;
    }
    drop_tracked();
    send(MonitorFailure{ReaderError::service(pcsc_describe(rv), rv).text()});
    api_.sleep_for(kServiceFailurePause);
    return false;
  }

  // The card was tracked through the lost service; whatever lies on the reader now is
  // reported afresh once the service answers again (a restarted service has reset it).
  void release() {
    log::warn(kLog, "PC/SC context lost; re-establishing it");
    drop_tracked();
    api_.release_context(context_);
    has_context_ = false;
    forget_readers();
  }

  void drop_tracked() {
    if (!tracked_) return;
    tracked_.reset();
    send(CardAbsent{});
  }

  void forget_readers() {
    known_.clear();
    states_.clear();
    relist_ = true;
  }

  void send(MonitorEvent event) {
    log::debug(kLog, "monitor event: {}", describe(event));
    said_reader_absent_ = std::holds_alternative<ReaderAbsent>(event);
    events_.send(std::move(event));  // a receiver that left is not our concern
  }

  PcscApi& api_;
  Sender<MonitorEvent> events_;
  const std::atomic<bool>& stop_;
  MonitorStop* const stopper_;  // none: the stop is a bare flag
  const ReaderScope scope_;
  const MonitorWait mode_;
  PcscContext context_ = 0;
  bool has_context_ = false;
  std::vector<std::string> known_;
  std::vector<PcscReaderState> states_;
  bool relist_ = true;               // Notify: the readers must be listed before the next wait
  bool said_reader_absent_ = false;  // the last event sent was ReaderAbsent
  std::optional<std::string> tracked_;
  std::uint16_t tracked_events_ = 0;  // the tracked reader's card event count when last seen
};

}  // namespace

void run_monitor(Sender<MonitorEvent> events, const std::atomic<bool>& stop) {
  const auto api = pcsc_backend();
  run_monitor(*api, std::move(events), stop);
}

void run_monitor(PcscApi& api, Sender<MonitorEvent> events, const std::atomic<bool>& stop, ReaderScope scope) {
  Monitor(api, std::move(events), stop, nullptr, std::move(scope), MonitorWait::Poll).run();
}

void run_monitor(Sender<MonitorEvent> events, MonitorStop& stop, ReaderScope scope, MonitorOptions options) {
  const auto api = pcsc_backend();
  run_monitor(*api, std::move(events), stop, std::move(scope), options);
}

void run_monitor(PcscApi& api, Sender<MonitorEvent> events, MonitorStop& stop, ReaderScope scope,
                 MonitorOptions options) {
  Monitor(api, std::move(events), detail::MonitorStopHooks::flag(stop), &stop, std::move(scope), options.wait).run();
}

bool ReaderScope::covers(std::string_view reader) const {
  return !readers_ || std::find(readers_->begin(), readers_->end(), reader) != readers_->end();
}

std::vector<std::string> ReaderScope::watched(std::vector<std::string> listed) const {
  std::erase_if(listed, [this](const std::string& reader) { return !covers(reader); });
  return listed;
}

std::string describe(const MonitorEvent& event) {
  struct Visitor {
    std::string operator()(const ReaderAbsent&) const { return "ReaderAbsent"; }
    std::string operator()(const CardPresent& e) const {
      const std::string quoted = format_reader_list(std::span(&e.reader, 1));
      return fmt::format("CardPresent({})", quoted.substr(1, quoted.size() - 2));
    }
    std::string operator()(const CardAbsent&) const { return "CardAbsent"; }
    std::string operator()(const MonitorFailure& e) const { return fmt::format("MonitorFailure({})", e.text); }
  };
  return std::visit(Visitor{}, event);
}

}  // namespace vx::transport
