/*
 * Adds modelled reader time to what a card does. PacedCard notes the time, lets the wrapped card
 * work, then hands the start time and sizes to ReaderPacer, which adds to its shared figures under
 * the mutex and, when paced, sleeps the remainder.
 */
#include "reader_pacer.hpp"

#include <thread>

#include <fmt/format.h>

namespace vxbridge {

ReaderPacer::ReaderPacer(vfob::ReaderModel model, bool paced, PacingSeam seam)
    : paced_(paced), seam_(std::move(seam)), figures_(model) {
  // Empty members are filled in here, so now() and sleep_rest() can call them without checking.
  if (!seam_.now) seam_.now = [] { return std::chrono::steady_clock::now(); };
  if (!seam_.sleep) seam_.sleep = [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); };
}

void ReaderPacer::exchange(std::size_t command_bytes, std::size_t response_bytes, TimePoint started) {
  std::chrono::microseconds modelled{};
  {
    const std::lock_guard lock(mutex_);
    modelled = figures_.add_exchange(command_bytes, response_bytes);
  }
  // Runs after the lock is released, so a pausing card does not hold up others that use the same
  // pacer.
  sleep_rest(modelled, started);
}

void ReaderPacer::reset(TimePoint started) {
  std::chrono::microseconds modelled{};
  {
    const std::lock_guard lock(mutex_);
    modelled = figures_.add_reset();
  }
  sleep_rest(modelled, started);
}

void ReaderPacer::sleep_rest(std::chrono::microseconds modelled, TimePoint started) {
  if (!paced_) return;
  // The card's own working time counts towards the pause: 5000 us modelled and 2000 us spent
  // leaves 3000 us, while 6000 us spent gives a negative rest and no sleep.
  const auto rest = modelled - (seam_.now() - started);
  if (rest > std::chrono::steady_clock::duration::zero()) seam_.sleep(rest);
}

vfob::ModelledTime ReaderPacer::figures() const {
  const std::lock_guard lock(mutex_);
  return figures_;
}

void ReaderPacer::clear() {
  const std::lock_guard lock(mutex_);
  figures_.clear();
}

std::string stats_line(const vfob::ModelledTime& figures) {
  return fmt::format("ok exchanges={} resets={} bytes={} modelled_us={}", figures.exchanges(), figures.resets(),
                     figures.bytes(), figures.total().count());
}

PacedCard::PacedCard(std::shared_ptr<vfob::Card> card, std::shared_ptr<ReaderPacer> pacer)
    : card_(std::move(card)), pacer_(std::move(pacer)) {}

void PacedCard::power_on() {
  const auto started = pacer_->now();
  card_->power_on();
  pacer_->reset(started);
}

void PacedCard::reset() {
  const auto started = pacer_->now();
  card_->reset();
  pacer_->reset(started);
}

std::vector<std::uint8_t> PacedCard::transmit(std::span<const std::uint8_t> command) {
  const auto started = pacer_->now();
  auto response = card_->transmit(command);
  if (!response.empty()) pacer_->exchange(command.size(), response.size(), started);
  return response;
}

}  // namespace vxbridge
