// SimPcsc: scripting faults and handing them out as calls come in.
#include <stdexcept>

#include "vx/sim/sim_pcsc.hpp"

namespace vx::sim {
namespace pcsc = transport::pcsc;

// Scripts for the same call queue up behind each other and are used in the order they were pushed:
// one kCommError, then two kNotReady, fails three calls in that order before the next one
// succeeds.
void SimPcsc::fail_next(SimCall call, transport::PcscCode code, std::size_t times) {
  std::lock_guard lock(mutex_);
  call_faults_[static_cast<std::size_t>(call)].push(code, times);
}

// Shares the kConnect queue with fail_next, which also takes the lock.
void SimPcsc::connect_busy(std::size_t times) { fail_next(SimCall::kConnect, pcsc::kSharingViolation, times); }

// `until` is a point in virtual time, not a span from now. connect compares with `now_ <
// busy_until_`, so a connect at exactly `until` gets through.
void SimPcsc::connect_busy_until(Duration until) {
  std::lock_guard lock(mutex_);
  busy_until_ = until;
}

void SimPcsc::short_responses(std::size_t length, std::size_t times) {
  std::lock_guard lock(mutex_);
  short_responses_.push(length, times);
}

void SimPcsc::oversize_responses(std::uint32_t length, std::size_t times) {
  std::lock_guard lock(mutex_);
  oversize_responses_.push(length, times);
}

// Counts only transmits that pass the argument, protocol and sharing checks, and a second call
// replaces the pending removal. Zero is refused because transmit decrements the count before
// comparing it with zero.
void SimPcsc::remove_card_at_transmit(std::size_t nth, RemovalPoint point) {
  if (nth == 0) throw std::invalid_argument("remove_card_at_transmit counts from 1");
  std::lock_guard lock(mutex_);
  removal_ = Removal{nth, point};
}

void SimPcsc::fail_get_attrib(AttribStep step, transport::PcscCode code, std::size_t times) {
  std::lock_guard lock(mutex_);
  attrib_faults_[static_cast<std::size_t>(step)].push(code, times);
}

void SimPcsc::overstate_reader_list_size(std::uint32_t extra, std::size_t times) {
  std::lock_guard lock(mutex_);
  list_size_overstated_.push(extra, times);
}

void SimPcsc::overstate_reader_list_written(std::uint32_t extra, std::size_t times) {
  std::lock_guard lock(mutex_);
  list_written_overstated_.push(extra, times);
}

void SimPcsc::clear_faults() {
  std::lock_guard lock(mutex_);
  for (auto& faults : call_faults_) faults.clear();
  for (auto& faults : attrib_faults_) faults.clear();
  short_responses_.clear();
  oversize_responses_.clear();
  list_size_overstated_.clear();
  list_written_overstated_.clear();
  removal_.reset();
  busy_until_ = Duration{0};
}

// Takes no lock itself: callers already hold mutex_. Each hit uses up one scripted failure, so
// call it only where the result will be acted on.
std::optional<transport::PcscCode> SimPcsc::take_fault(SimCall call) {
  return call_faults_[static_cast<std::size_t>(call)].take();
}

}  // namespace vx::sim
