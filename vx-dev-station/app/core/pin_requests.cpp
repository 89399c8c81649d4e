/*
 * Passes PINs from the window to blocked worker threads. ask() queues a shared entry and sleeps
 * until it holds a result; answer() and cancel() fill it through settle(), and close() fills all
 * that are left. One mutex guards the queue, the results and the closed flag.
 */
#include "core/pin_requests.hpp"

#include <algorithm>
#include <utility>

#include "core/log_targets.hpp"
#include "vx/base/log.hpp"

namespace vx::app {

struct PinRequests::Waiting {
  PinRequest request;
  // Empty while the worker waits; then the PIN or the cancellation text.
  std::optional<std::expected<SecretBytes, std::string>> result;
};

PinRequests::PinRequests(Waker wake) : wake_(std::move(wake)) {}

PinRequests::~PinRequests() { close(); }

std::expected<SecretBytes, std::string> PinRequests::ask(std::string_view token) {
  auto waiting = std::make_shared<Waiting>();
  {
    const std::lock_guard lock(mutex_);
    // Checked under the same lock as the push, so no entry can join the queue after close() has
    // emptied it and then wait forever.
    if (closed_) return std::unexpected(std::string(kPinEntryCancelled));
    waiting->request = {next_id_++, std::string(token)};
    waiting_.push_back(waiting);
  }
  log::info(kAppLog, "waiting for the PIN of token {}", token);
  if (wake_) wake_();
  std::unique_lock lock(mutex_);
  // The predicate also covers a result stored before this wait began, and wake-ups meant for
  // another worker.
  settled_.wait(lock, [&] { return waiting->result.has_value(); });
  // settle() and close() have already dropped the queue's reference by now; the local shared_ptr
  // keeps the entry alive.
  return std::move(*waiting->result);
}

std::optional<PinRequest> PinRequests::oldest() const {
  const std::lock_guard lock(mutex_);
  if (waiting_.empty()) return std::nullopt;
  return waiting_.front()->request;
}

bool PinRequests::settle(std::uint64_t id, std::expected<SecretBytes, std::string> result) {
  {
    const std::lock_guard lock(mutex_);
    const auto found = std::ranges::find_if(waiting_, [&](const auto& waiting) { return waiting->request.id == id; });
    if (found == waiting_.end()) return false;
    (*found)->result = std::move(result);
    waiting_.erase(found);
  }
  // All askers share one condition variable, so waking a single thread could pick the wrong one.
  settled_.notify_all();
  return true;
}

bool PinRequests::answer(std::uint64_t id, SecretBytes pin) { return settle(id, std::move(pin)); }

bool PinRequests::cancel(std::uint64_t id) {
  return settle(id, std::unexpected(std::string(kPinEntryCancelled)));
}

void PinRequests::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& waiting : waiting_) waiting->result = std::unexpected(std::string(kPinEntryCancelled));
    waiting_.clear();
  }
  settled_.notify_all();
}

scp03::PinSource window_pin_source(std::shared_ptr<PinRequests> requests) {
  return [requests = std::move(requests)](std::string_view token) -> std::expected<SecretBytes, std::string> {
    if (auto pin = scp03::token_pin_from_environment()) return pin;
    return requests->ask(token);
  };
}

}  // namespace vx::app
