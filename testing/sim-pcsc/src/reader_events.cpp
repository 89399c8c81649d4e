/*
 * Packs a reader's condition and its event counter into one 32-bit word, and compares such a word
 * with the one a caller last saw. The condition sits in the low flags and the counter in the high
 * half, for readers and the reader list alike.
 */
#include "vx/sim/reader_events.hpp"

#include <vx/transport/pcsc_api.hpp>

namespace vx::sim {
namespace pcsc = transport::pcsc;
namespace {

enum class Condition { kUnaware, kGone, kPresent, kEmpty };

// What a state word says about the reader, ignoring flags that do not decide a change
// (in use, mute, changed, ...). A word saying nothing is treated like kStateUnaware.
Condition condition(std::uint32_t state) {
  if ((state & (pcsc::kStateUnknown | pcsc::kStateUnavailable)) != 0) return Condition::kGone;
  if ((state & pcsc::kStatePresent) != 0) return Condition::kPresent;
  if ((state & pcsc::kStateEmpty) != 0) return Condition::kEmpty;
  return Condition::kUnaware;
}

// Widened before the shift: a promoted 16-bit value of 0x8000 or more would overflow a signed int.
std::uint32_t counter_bits(std::uint16_t counter) { return std::uint32_t{counter} << 16; }

}  // namespace

std::uint32_t reader_event_state(const ReaderView& reader) {
  if (!reader.known) return pcsc::kStateUnknown | pcsc::kStateUnavailable;
  return counter_bits(reader.counter) | (reader.card_present ? pcsc::kStatePresent : pcsc::kStateEmpty);
}

bool reader_state_differs(std::uint32_t current, std::uint32_t event) {
  const Condition was = condition(current);
  if (was == Condition::kUnaware || was != condition(event)) return true;
  // A lift-and-place takes counter 3 to 5: a caller holding 3 sees a change, one holding 0 does
  // not.
  const std::uint32_t current_counter = current >> 16;
  return current_counter != 0 && current_counter != (event >> 16);
}

std::uint32_t pnp_event_state(std::uint16_t reader_list_counter) { return counter_bits(reader_list_counter); }

bool pnp_state_differs(std::uint32_t current, std::uint32_t event) {
  return current == pcsc::kStateUnaware || (current >> 16) != (event >> 16);
}

// Skips 0, which reader_state_differs takes as no counter given.
std::uint16_t next_counter(std::uint16_t counter) {
  return counter == 0xFFFF ? std::uint16_t{1} : static_cast<std::uint16_t>(counter + 1);
}

}  // namespace vx::sim
