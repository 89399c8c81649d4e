// Where a worker thread that needs a token's PIN meets the window: the worker asks and waits,
// the window looks at the oldest request each frame and answers or cancels it. The window
// never blocks here; a worker waits until it is answered, cancelled or the station closes.
//
//   worker:  auto pin = requests->ask("vx-line");        // blocks; the window is woken
//   window:  if (auto asked = requests->oldest()) ...      // each frame
//            requests->answer(asked->id, std::move(pin));  // or cancel(asked->id)
//   closing: requests->close();                            // every ask, now and later, is cancelled
//
// Each ask is a prompt of its own, answered once: a typed PIN goes to the one login it was
// typed for and is not kept for another. Two threads that need the same token do not both ask
// through TokenAccess, which logs in one thread at a time; the second finds the token logged in.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vx/base/channel.hpp"
#include "vx/base/secret_bytes.hpp"
#include "vx/scp03/token_keys.hpp"

namespace vx::app {

inline constexpr std::string_view kPinEntryCancelled = "PIN entry cancelled";

// One worker's question, as the window sees it: which token, and its number for the answer.
struct PinRequest {
  std::uint64_t id = 0;
  std::string token;
  bool operator==(const PinRequest&) const = default;
};

class PinRequests {
 public:
  // `wake` is called (from the asking thread, outside the lock) when a request arrives.
  explicit PinRequests(Waker wake = {});
  PinRequests(const PinRequests&) = delete;
  PinRequests& operator=(const PinRequests&) = delete;
  ~PinRequests();

  // Worker side: the PIN, or kPinEntryCancelled once the window cancels or the station closes.
  [[nodiscard]] std::expected<SecretBytes, std::string> ask(std::string_view token);

  // Window side. The oldest request not yet answered.
  [[nodiscard]] std::optional<PinRequest> oldest() const;
  // False when that request is no longer waiting (answered, cancelled or closed meanwhile).
  bool answer(std::uint64_t id, SecretBytes pin);
  bool cancel(std::uint64_t id);
  // Cancels every waiting request and every later one.
  void close();

 private:
  struct Waiting;
  bool settle(std::uint64_t id, std::expected<SecretBytes, std::string> result);

  Waker wake_;
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  std::deque<std::shared_ptr<Waiting>> waiting_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
};

// The window's PIN source: VX_TOKEN_PIN while it is set (wiped once read), else a request to
// the window's PIN field.
[[nodiscard]] scp03::PinSource window_pin_source(std::shared_ptr<PinRequests> requests);

}  // namespace vx::app
