// ReaderPacer: the reader-time figures of every card the bridge serves, and, with
// --reader-model, the pauses that make the bridge as slow as a real contactless reader.
// PacedCard: the card as the link sees it, passing each exchange and reset through a pacer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vfob/card.hpp"
#include "vfob/reader_model.hpp"

namespace vxbridge {

// The pacer's clock and sleep, replaceable so tests run in virtual time. Empty members
// mean steady_clock and std::this_thread::sleep_for.
struct PacingSeam {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
};

class ReaderPacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // paced: sleep out each exchange's and reset's modelled time; otherwise only count.
  ReaderPacer(vfob::ReaderModel model, bool paced, PacingSeam seam = {});

  [[nodiscard]] TimePoint now() const { return seam_.now(); }

  // An exchange that began at started (before the card worked on it) and a reset. When
  // paced, each sleeps what the card has not already taken of its modelled time.
  void exchange(std::size_t command_bytes, std::size_t response_bytes, TimePoint started);
  void reset(TimePoint started);

  // A copy of the figures so far.
  [[nodiscard]] vfob::ModelledTime figures() const;
  void clear();

 private:
  void sleep_rest(std::chrono::microseconds modelled, TimePoint started);

  bool paced_;
  PacingSeam seam_;
  mutable std::mutex mutex_;  // cards may be called from any thread
  vfob::ModelledTime figures_;
};

// The reply to 'stats': "ok exchanges=N resets=N bytes=N modelled_us=N" (bytes: APDU
// bytes both ways; modelled_us: the reader time of it all, in microseconds).
[[nodiscard]] std::string stats_line(const vfob::ModelledTime& figures);

// Counts (and paces) what reaches card: every command the card answers is an exchange,
// every power-on and warm reset a reset. A command left unanswered (mute, unpowered) costs
// nothing here; ATR requests and power-off cost nothing on a real reader either.
class PacedCard final : public vfob::Card {
 public:
  PacedCard(std::shared_ptr<vfob::Card> card, std::shared_ptr<ReaderPacer> pacer);

  std::vector<std::uint8_t> atr() const override { return card_->atr(); }
  void power_on() override;
  void power_off() override { card_->power_off(); }
  void reset() override;
  std::vector<std::uint8_t> transmit(std::span<const std::uint8_t> command) override;

 private:
  std::shared_ptr<vfob::Card> card_;
  std::shared_ptr<ReaderPacer> pacer_;
};

}  // namespace vxbridge
