// The fobs a loop may still take (--count), shared by the readers of one station: a fob
// counts once a reader starts on it, so N fobs over all readers are never exceeded.
#pragma once

#include <atomic>
#include <optional>

namespace vx::cli {

class FobTally {
 public:
  explicit FobTally(std::optional<int> limit) : limit_(limit) {}

  // False once the limit is reached: the fob is left alone.
  [[nodiscard]] bool take() {
    if (!limit_) return true;
    int taken = taken_.load();
    while (taken < *limit_) {
      if (taken_.compare_exchange_weak(taken, taken + 1)) return true;
    }
    return false;
  }
  [[nodiscard]] bool exhausted() const { return limit_ && taken_.load() >= *limit_; }

 private:
  const std::optional<int> limit_;
  std::atomic<int> taken_{0};
};

}  // namespace vx::cli
