// SimPcsc: what tests read back about the calls made.
#include "vx/sim/sim_pcsc.hpp"

namespace vx::sim {

// The enum value is the array index, so SimCall's order and kSimCallCount must stay in step.
std::size_t SimPcsc::calls(SimCall call) const {
  std::lock_guard lock(mutex_);
  return call_counts_[static_cast<std::size_t>(call)];
}

std::vector<SimPcsc::Duration> SimPcsc::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::vector<std::vector<std::uint8_t>> SimPcsc::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<transport::PcscCard> SimPcsc::command_cards() const {
  std::lock_guard lock(mutex_);
  return command_cards_;
}

std::vector<std::uint32_t> SimPcsc::dispositions() const {
  std::lock_guard lock(mutex_);
  return dispositions_;
}

std::size_t SimPcsc::open_contexts() const {
  std::lock_guard lock(mutex_);
  return contexts_.size();
}

std::size_t SimPcsc::open_cards() const {
  std::lock_guard lock(mutex_);
  return cards_.size();
}

// drop_all_handles leaves this set alone: with two contexts open, stop_service brings
// open_contexts() to 0 while this still answers 2.
std::size_t SimPcsc::unreleased_contexts() const {
  std::lock_guard lock(mutex_);
  return unreleased_contexts_.size();
}

std::size_t SimPcsc::undisconnected_cards() const {
  std::lock_guard lock(mutex_);
  return undisconnected_cards_.size();
}

// Commands already logged stay; only clear_history empties the log.
void SimPcsc::keep_command_log(bool keep) {
  std::lock_guard lock(mutex_);
  keep_commands_ = keep;
}

// The lock is held throughout, and commands_ and command_cards_ are emptied together because
// callers match them by index.
void SimPcsc::clear_history() {
  std::lock_guard lock(mutex_);
  call_counts_.fill(0);
  sleeps_.clear();
  commands_.clear();
  command_cards_.clear();
  dispositions_.clear();
}

}  // namespace vx::sim
