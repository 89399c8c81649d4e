// SimPcsc: get_status_change in virtual time, its cancel, and sleep_for.
#include <algorithm>

#include "vx/sim/reader_events.hpp"
#include "vx/sim/sim_pcsc.hpp"

namespace vx::sim {
namespace pcsc = transport::pcsc;
using transport::PcscCode;

bool SimPcsc::evaluate(std::span<transport::PcscReaderState> states) const {
  bool changed = false;
  for (transport::PcscReaderState& state : states) {
    if ((state.current_state & pcsc::kStateIgnore) != 0) {
      state.event_state = pcsc::kStateIgnore;
      continue;
    }
    std::uint32_t event = 0;
    bool differs = false;
    if (state.reader == kPnpNotification) {
      event = pnp_event_state(reader_list_counter_);
      differs = pnp_state_differs(state.current_state, event);
    } else {
      const Reader* reader = find_reader(state.reader);
      ReaderView view;
      view.known = reader != nullptr;
      view.card_present = reader != nullptr && reader->card.has_value();
      if (reader != nullptr) view.counter = reader->counter;
      event = reader_event_state(view);
      differs = reader_state_differs(state.current_state, event);
    }
    if (differs) {
      event |= pcsc::kStateChanged;
      changed = true;
    }
    state.event_state = event;
  }
  return changed;
}

PcscCode SimPcsc::get_status_change(transport::PcscContext context, std::uint32_t timeout_ms,
                                    std::span<transport::PcscReaderState> states) {
  std::unique_lock lock(mutex_);
  count(SimCall::kGetStatusChange);
  if (!service_up_) return pcsc::kNoService;
  if (!contexts_.contains(context)) return pcsc::kInvalidHandle;
  if (const auto fault = take_fault(SimCall::kGetStatusChange)) return *fault;
  if (states.empty()) return pcsc::kSuccess;

  // While this wait runs, a cancel of its context is kept for it to answer.
  waiting_.insert(context);
  struct Leave {
    SimPcsc& sim;
    transport::PcscContext context;
    ~Leave() {
      sim.waiting_.erase(sim.waiting_.find(context));
      if (!sim.waiting_.contains(context)) sim.cancelled_.erase(context);
    }
  } leave{*this, context};

  // An endless wait can only end through a scripted action: with none left it reports a
  // timeout at once instead of hanging the test, unless the test asked for real blocking.
  const bool endless = timeout_ms == kInfiniteTimeout;
  const Duration deadline = endless ? Duration::max() : now_ + Duration{timeout_ms};
  for (;;) {
    if (cancelled_.erase(context) > 0) return pcsc::kCancelled;
    if (evaluate(states)) return pcsc::kSuccess;
    std::optional<Action> action = pop_due(deadline);
    if (!action) {
      if (endless && block_endless_waits_) {
        const auto blocked = blocked_.insert(context);
        waits_woken_.wait(lock);
        blocked_.erase(blocked);
      } else {
        if (!endless) now_ = std::max(now_, deadline);
        return pcsc::kTimeout;
      }
    } else {
      lock.unlock();
      (*action)(*this);
      lock.lock();
    }
    // The service went away during the wait (stopped or restarted): the wait is cut off.
    if (!service_up_ || !contexts_.contains(context)) return pcsc::kNoService;
  }
}

PcscCode SimPcsc::cancel(transport::PcscContext context) {
  std::lock_guard lock(mutex_);
  count(SimCall::kCancel);
  if (!service_up_) return pcsc::kNoService;
  if (!contexts_.contains(context)) return pcsc::kInvalidHandle;
  if (const auto fault = take_fault(SimCall::kCancel)) return *fault;
  if (waiting_.contains(context)) {
    cancelled_.insert(context);
    wake_waits();
  }
  return pcsc::kSuccess;
}

void SimPcsc::sleep_for(Duration duration) {
  {
    std::lock_guard lock(mutex_);
    count(SimCall::kSleep);
    sleeps_.push_back(duration);
  }
  advance(duration);
}

}  // namespace vx::sim
