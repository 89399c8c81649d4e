// The event-state rules of the simulated service: what a status-change wait reports for a
// reader (or for the reader-list notification entry), and when that counts as a change.
#pragma once

#include <cstdint>
#include <string_view>

#include <vx/transport/pcsc_api.hpp>

namespace vx::sim {

// The pseudo reader whose event state changes whenever a reader is plugged or unplugged.
inline constexpr std::string_view kPnpNotification = transport::pcsc::kPnpNotification;

// One reader as a wait sees it. `counter` counts card insertions and removals; it lands in
// the upper 16 bits of the event state and never takes the value 0.
struct ReaderView {
  bool known = false;  // false: no reader of that name is plugged in
  bool card_present = false;
  std::uint16_t counter = 1;
};

// kStatePresent or kStateEmpty with the counter in the upper 16 bits; kStateUnknown |
// kStateUnavailable for a reader that is not plugged in. Never includes kStateChanged.
[[nodiscard]] std::uint32_t reader_event_state(const ReaderView& reader);

// Whether a reader's event state differs from the caller's current state. Compared: the
// reader's condition (gone / present / empty; other flags in `current` are ignored) and,
// when `current` carries a counter, the counter, so a lift-and-place between two waits is
// a change. kStateUnaware always differs.
[[nodiscard]] bool reader_state_differs(std::uint32_t current, std::uint32_t event);

// The notification entry's event state: the reader-list counter in the upper 16 bits.
[[nodiscard]] std::uint32_t pnp_event_state(std::uint16_t reader_list_counter);
[[nodiscard]] bool pnp_state_differs(std::uint32_t current, std::uint32_t event);

// The counter after one more event; wraps from 0xFFFF to 1.
[[nodiscard]] std::uint16_t next_counter(std::uint16_t counter);

}  // namespace vx::sim
