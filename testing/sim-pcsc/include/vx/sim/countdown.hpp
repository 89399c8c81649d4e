// Countdown<T>: a queue of values, each handed out a set number of times and then dropped.
// The simulated service keeps its scripted faults in these.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace vx::sim {

template <class T>
class Countdown {
 public:
  // Queues `value` to be handed out by the next `times` calls to take() (after the values
  // queued before it). `times` == 0 queues nothing.
  void push(T value, std::size_t times) {
    if (times > 0) entries_.push_back(Entry{std::move(value), times});
  }

  // The front value, counted down by one; nothing when the queue is empty.
  std::optional<T> take() {
    if (entries_.empty()) return std::nullopt;
    Entry& front = entries_.front();
    std::optional<T> value(front.value);
    if (--front.remaining == 0) entries_.pop_front();
    return value;
  }

  // How many take() calls still hand out a value.
  [[nodiscard]] std::size_t pending() const {
    std::size_t total = 0;
    for (const Entry& entry : entries_) total += entry.remaining;
    return total;
  }

  void clear() { entries_.clear(); }

 private:
  struct Entry {
    T value;
    std::size_t remaining;
  };
  std::deque<Entry> entries_;
};

}  // namespace vx::sim
