// vfob::Card: the contactless card as a reader host sees it (ATR, power, APDU exchange).
// Hosts: the vpcd bridge program and the in-process simulated PC/SC backend.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vfob {

// Threading contract (both sides rely on it):
//  - Implementations lock internally: every member may be called from any thread, at any
//    time, including concurrently (VirtualFob serialises calls on its own mutex).
//  - A host that swaps cards (lift one fob, place another) keeps its current
//    std::shared_ptr<Card> under the host's own mutex, copies the pointer under that
//    mutex and calls the card after releasing it. A swap therefore never waits for an
//    APDU in flight, and the old card stays alive until that APDU has been answered.
class Card {
 public:
  virtual ~Card() = default;
  virtual std::vector<std::uint8_t> atr() const = 0;
  virtual void power_on() = 0;   // cold power-up
  virtual void power_off() = 0;
  virtual void reset() = 0;      // warm reset
  // One command APDU in, the response (data + SW1 SW2) out.
  virtual std::vector<std::uint8_t> transmit(std::span<const std::uint8_t> command) = 0;
};

// An empty transmit() answer means "no answer at all": the card is unpowered or mute.
// Hosts turn it into the reader's "card did not respond" outcome, never into a
// zero-length response frame.

}  // namespace vfob
