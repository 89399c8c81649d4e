// Which card a thread was started for. The dispatch counts the cards placed; a thread
// started for the card with request number n holds a ticket for it, and its card is still
// the current one while the count stays at n + 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vx::station {

using CardCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct CardTicket {
  std::uint64_t request = 0;
  CardCounter counter;

  // False once a newer card arrived.
  [[nodiscard]] bool current() const { return counter->load() == request + 1; }
};

}  // namespace vx::station
