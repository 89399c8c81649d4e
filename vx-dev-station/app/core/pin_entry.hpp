// The window's side of the token PIN: the request on screen (the oldest a worker made), the
// field the operator types the PIN into, and what OK and Cancel do. The PIN leaves the field
// for the worker that asked and the field is wiped in the same step.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/pin_requests.hpp"
#include "core/repaint.hpp"
#include "core/secret_field.hpp"

namespace vx::app {

struct PinEntry {
  explicit PinEntry(Waker wake = {}) : requests(std::make_shared<PinRequests>(std::move(wake))) {}
  PinEntry(const PinEntry&) = delete;
  PinEntry& operator=(const PinEntry&) = delete;
  // No worker is left waiting for a window that is gone.
  ~PinEntry() { requests->close(); }

  std::shared_ptr<PinRequests> requests;
  std::optional<PinRequest> shown;  // the request the prompt is for; nothing: no prompt
  SecretField field;
};

// "PIN of token vx-line"
[[nodiscard]] std::string pin_prompt_title(const PinRequest& request);
// "Waiting for the PIN of token vx-line" while the prompt is up, else nothing.
[[nodiscard]] std::optional<std::string> pin_wait_line(const PinEntry& entry);
// What a tab says while it has no verdict: the wait for the PIN, when a worker waits for one,
// in place of the tab's own line (its worker, or the reader, cannot get on meanwhile).
[[nodiscard]] std::string tab_activity(const PinEntry& entry, std::string activity);

// Each frame: the prompt follows the oldest request. A request that went away unanswered
// (the station closing) takes the prompt with it and wipes what was typed.
void update_pin_entry(PinEntry& entry, RepaintSchedule& repaint);
// OK (or Enter): the typed PIN goes to the worker that asked and the field is wiped. Nothing
// happens while the field is empty (an empty PIN would only spend one of the token's tries).
// False when nothing was sent.
bool submit_pin(PinEntry& entry);
// Cancel: the worker gets kPinEntryCancelled; the field is wiped.
void cancel_pin(PinEntry& entry);

}  // namespace vx::app
