// Unbounded multi-producer, single-consumer channel between threads.
//
// Senders are copyable; the receiver is move-only. The receiver can tell "nothing yet"
// from "every sender is gone", which is how a thread's end is noticed. Sending never blocks
// and reports whether a receiver still listens.
//
// A receiver that sleeps somewhere else (the window, in its toolkit's wait for events) gives
// the channel a waker: it runs after each value queued and when the last sender goes, so
// that consumer looks at once instead of polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vx {

enum class RecvStatus { Value, Empty, Disconnected };

// Tells a consumer that a channel has something for it. It runs on the sending thread,
// outside the channel's lock, possibly on several threads at once: it must be safe to call
// from any thread, quick, and must not throw. Empty: nobody is told.
using Waker = std::function<void()>;

template <class T>
struct TryRecv {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;
};

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  Waker waker;  // set before the channel is shared, never changed
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      reset();
      *this = Sender(other.state_);
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped) or this sender is empty.
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    if (state_->waker) state_->waker();
    return true;
  }

  // Drops this sender's share of the channel now. The last one wakes a listening receiver:
  // a thread that ends is seen at once.
  void reset() {
    if (!state_) return;
    bool last = false;
    bool listening = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      listening = state_->receiver_alive;
    }
    if (last) {
      state_->ready.notify_all();
      if (listening && state_->waker) state_->waker();
    }
    state_.reset();
  }

  [[nodiscard]] explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Never blocks. Queued values are delivered before Disconnected is reported.
  TryRecv<T> try_recv() {
    if (!state_) return {RecvStatus::Disconnected, std::nullopt};
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Blocks until a value arrives or every sender is gone (then nothing).
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take_locked().value;
  }

  // Waits at most `timeout`; Empty when it ran out.
  template <class Rep, class Period>
  TryRecv<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout,
                           [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take_locked();
  }

  // Stops listening: later sends fail and queued values are dropped.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

 private:
  TryRecv<T> take_locked() {
    if (!state_->queue.empty()) {
      TryRecv<T> out{RecvStatus::Value, std::move(state_->queue.front())};
      state_->queue.pop_front();
      return out;
    }
    if (state_->senders == 0) return {RecvStatus::Disconnected, std::nullopt};
    return {RecvStatus::Empty, std::nullopt};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// `waker` (if any) runs after every value sent and when the last sender goes while the
// receiver listens.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(Waker waker = {}) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->waker = std::move(waker);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vx
