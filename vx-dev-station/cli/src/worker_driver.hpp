// Runs one station worker on its own thread and hands each message it sends to the caller,
// on the caller's thread, as it arrives; returns once the worker is done.
#pragma once

#include <thread>
#include <utility>

#include "vx/base/channel.hpp"

namespace vx::cli {

// `body(const Sender<Message>&)` runs on a new thread; `on_message(const Message&)` on this one.
template <class Message, class Body, class OnMessage>
void drive_worker(Body body, OnMessage on_message) {
  auto [sender, receiver] = make_channel<Message>();
  std::thread worker([body = std::move(body), sender = std::move(sender)]() mutable {
    body(std::as_const(sender));
    sender.reset();  // the receiver sees the end as soon as the body returns
  });
  while (auto message = receiver.recv()) on_message(*message);
  worker.join();
}

}  // namespace vx::cli
