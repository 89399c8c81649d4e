/*
 * Keeps the PIN prompt in step with the workers' requests. update_pin_entry copies the oldest
 * request into shown; submit_pin and cancel_pin settle it by its id and clear shown, so the next
 * update can bring up another.
 */
#include "core/pin_entry.hpp"

#include <cstdint>
#include <utility>

namespace vx::app {

std::string pin_prompt_title(const PinRequest& request) { return "PIN of token " + request.token; }

std::optional<std::string> pin_wait_line(const PinEntry& entry) {
  if (!entry.shown) return std::nullopt;
  return "Waiting for the PIN of token " + entry.shown->token;
}

std::string tab_activity(const PinEntry& entry, std::string activity) {
  if (auto waiting = pin_wait_line(entry)) return std::move(*waiting);
  return activity;
}

void update_pin_entry(PinEntry& entry, RepaintSchedule& repaint) {
  auto oldest = entry.requests->oldest();
  // The comparison includes the id, so a second request for the same token still counts as new.
  if (oldest == entry.shown) return;
  // Typed for a request that is no longer there: not for the next one.
  if (entry.shown) entry.field.forget();
  entry.shown = std::move(oldest);
  repaint.request_now();
}

bool submit_pin(PinEntry& entry) {
  if (!entry.shown || entry.field.text().empty()) return false;
  const std::string& typed = entry.field.text();
  // The bytes are copied before forget() wipes the field they come from.
  SecretBytes pin(ByteView(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()));
  entry.field.forget();
  const bool sent = entry.requests->answer(entry.shown->id, std::move(pin));
  entry.shown.reset();
  return sent;
}

void cancel_pin(PinEntry& entry) {
  entry.field.forget();
  if (entry.shown) entry.requests->cancel(entry.shown->id);
  entry.shown.reset();
}

}  // namespace vx::app
