#include "vx/station/card_work.hpp"

namespace vx::station {

CardWork::Ticket::~Ticket() {
  if (owner_ != nullptr) owner_->end(kind_);
}

CardWork::Ticket CardWork::begin(Kind kind) {
  const std::lock_guard lock(mutex_);
  ++(kind == Kind::Writes ? writers_ : readers_);
  return Ticket(*this, kind);
}

std::size_t CardWork::running() const {
  const std::lock_guard lock(mutex_);
  return readers_ + writers_;
}

bool CardWork::writing() const {
  const std::lock_guard lock(mutex_);
  return writers_ > 0;
}

void CardWork::request_stop() {
  const std::lock_guard lock(mutex_);
  stop_ = true;
}

bool CardWork::stop_requested() const {
  const std::lock_guard lock(mutex_);
  return stop_;
}

bool CardWork::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [&] { return readers_ + writers_ == 0; });
}

void CardWork::end(Kind kind) {
  {
    const std::lock_guard lock(mutex_);
    --(kind == Kind::Writes ? writers_ : readers_);
  }
  ended_.notify_all();
}

CardWork& card_work() {
  // Never destroyed: a worker left running at the end may still hand its ticket back.
  static CardWork* const work = new CardWork();
  return *work;
}

}  // namespace vx::station
