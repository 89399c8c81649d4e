/*
 * Builds the path from card reader to window: one queue takes monitor events to the dispatch
 * thread, a second takes NFC messages from there to the receiver the link keeps. The sending ends
 * are moved into the thread bodies, so a thread that could not start drops its end and the next
 * stage finds its queue closed. The link joins the monitor thread but detaches the dispatch
 * thread.
 */
#include "core/nfc_link.hpp"

#include <pthread.h>

#include <exception>
#include <utility>

#include "core/log_targets.hpp"
#include "vx/base/log.hpp"
#include "vx/transport/monitor.hpp"

namespace vx::app {
namespace {

constexpr std::string_view kLog = kAppLog;

}  // namespace

std::thread start_named_thread(const std::string& name, ThreadBody body) {
  // The name is copied into the thread body, which may run after the caller's string is gone.
  return std::thread([name, body = std::move(body)]() mutable {
    // Linux keeps at most 15 characters of a thread name.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    body();
  });
}

NfcLink& NfcLink::operator=(NfcLink&& other) noexcept {
  if (this != &other) {
    // The old monitor is joined first: assigning over a joinable std::thread calls std::terminate.
    stop();
    messages_ = std::move(other.messages_);
    counter_ = std::move(other.counter_);
    stop_ = std::move(other.stop_);
    monitor_ = std::move(other.monitor_);
  }
  return *this;
}

void NfcLink::stop() {
  // The request must come before the join, which would otherwise wait for a monitor nobody told to
  // end. Both checks make this a no-op for a second call, a moved-from link or one made by
  // from_queue.
  if (stop_) stop_->request();
  if (monitor_.joinable()) monitor_.join();
}

NfcLink NfcLink::from_queue(Receiver<station::NfcMessage> messages) {
  NfcLink link;
  link.messages_ = std::move(messages);
  link.counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  return link;
}

NfcLink NfcLink::start(NfcLinkOptions options) {
  NfcLink link;
  auto [event_tx, event_rx] = make_channel<transport::MonitorEvent>();
  auto [message_tx, message_rx] = make_channel<station::NfcMessage>(options.waker);
  link.messages_ = std::move(message_rx);
  link.stop_ = std::make_shared<transport::MonitorStop>();

  try {
    link.monitor_ = options.start_thread(
        "nfc-monitor", [backend = options.backend, events = std::move(event_tx), stop = link.stop_,
                        wait = options.monitor_wait]() mutable {
          const transport::MonitorOptions monitor{wait};
          if (backend) {
            transport::run_monitor(*backend, std::move(events), *stop, transport::ReaderScope::every_reader(), monitor);
          } else {
            transport::run_monitor(std::move(events), *stop, transport::ReaderScope::every_reader(), monitor);
          }
        });
  } catch (const std::exception& error) {
    const std::string text = fmt::format("PC/SC service error: spawn monitor thread: {}", error.what());
    log::error(kLog, "{}", text);
    message_tx.send(station::nfc_msg::Error{text});
    return link;  // every sender goes with this scope: the window sees the queue closed
  }

  link.counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  try {
    auto dispatch = options.start_thread(
        "nfc-dispatch", [events = std::move(event_rx), messages = std::move(message_tx), counter = link.counter_,
                         task = options.reader_task ? std::move(*options.reader_task) : station::nfc_info_task()]() mutable {
          station::run_nfc_dispatch(std::move(events), std::move(messages), counter, task);
        });
    // Detaching works because the body owns what it uses: both queue ends, the task and a share of
    // the counter. It can therefore outlive the link.
    dispatch.detach();
  } catch (const std::exception& error) {
    // Its sender went with the failed start, so the window shows "NFC monitor stopped".
    log::error(kLog, "cannot start the NFC dispatch thread: {}", error.what());
  }
  return link;
}

}  // namespace vx::app
