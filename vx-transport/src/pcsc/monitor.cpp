#include "vx/transport/monitor.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "vx/base/log.hpp"
#include "vx/transport/readers.hpp"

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
  Monitor(PcscApi& api, Sender<MonitorEvent> events, const std::atomic<bool>& stop, ReaderScope scope)
      : api_(api), events_(std::move(events)), stop_(stop), scope_(std::move(scope)) {}

  void run() {
    PcscCode rv = api_.establish_context(pcsc::kScopeUser, context_);
    if (rv != pcsc::kSuccess) {
      send(MonitorFailure{"PC/SC context: " + pcsc_describe(rv)});
      return;
    }
    has_context_ = true;
    log::debug(kLog, "presence monitor started");
    while (!stop_.load()) pass();
    if (has_context_) api_.release_context(context_);
    log::debug(kLog, "presence monitor stopped");
  }

 private:
  void pass() {
    if (!has_context_ && !reestablish()) return;

    auto readers = list_readers(api_, context_);
    if (readers) *readers = scope_.watched(std::move(*readers));
    if (!readers && readers.error().kind == ReaderError::Kind::Service) {
      drop_tracked();
      send(MonitorFailure{readers.error().text()});
      if (context_lost(readers.error().code)) release();
      api_.sleep_for(kServiceFailurePause);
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

    const PcscCode rv = api_.get_status_change(context_, kStatusChangeTimeoutMs, states_);
    if (rv != pcsc::kSuccess) {
      if (rv != pcsc::kTimeout) log::debug(kLog, "status change wait: {}", pcsc_describe(rv));
      if (context_lost(rv)) release();
      forget_readers();
      api_.sleep_for(kStatusChangeFailurePause);
      return;
    }
    for (auto& state : states_) {
      const bool present = (state.event_state & pcsc::kStatePresent) != 0;
      const bool tracked_here = tracked_ && *tracked_ == state.reader;
      if (tracked_here && present && card_events(state.event_state) != tracked_events_) {
        // Lifted and replaced between two looks (the pause after a quiet wait forgets the
        // states, so the wait alone cannot tell): the count of card events moved on.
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
  }

  void send(MonitorEvent event) {
    log::debug(kLog, "monitor event: {}", describe(event));
    events_.send(std::move(event));  // a receiver that left is not our concern
  }

  PcscApi& api_;
  Sender<MonitorEvent> events_;
  const std::atomic<bool>& stop_;
  const ReaderScope scope_;
  PcscContext context_ = 0;
  bool has_context_ = false;
  std::vector<std::string> known_;
  std::vector<PcscReaderState> states_;
  std::optional<std::string> tracked_;
  std::uint16_t tracked_events_ = 0;  // the tracked reader's card event count when last seen
};

}  // namespace

void run_monitor(Sender<MonitorEvent> events, const std::atomic<bool>& stop) {
  const auto api = pcsc_backend();
  run_monitor(*api, std::move(events), stop);
}

void run_monitor(PcscApi& api, Sender<MonitorEvent> events, const std::atomic<bool>& stop, ReaderScope scope) {
  Monitor(api, std::move(events), stop, std::move(scope)).run();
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
