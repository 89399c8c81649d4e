// The window's two long-lived card threads: "nfc-monitor" watches the readers and
// "nfc-dispatch" turns its events into NFC messages and identification threads. Dropping the
// link stops and joins the monitor; dispatch ends by itself once the monitor's queue closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vx/base/channel.hpp"
#include "vx/station/nfc_dispatch.hpp"
#include "vx/station/nfc_message.hpp"
#include "vx/transport/monitor.hpp"
#include "vx/transport/monitor_stop.hpp"
#include "vx/transport/pcsc_api.hpp"

namespace vx::app {

// Starts a thread with a name (shown by debuggers and `top -H`); throws std::system_error
// when the system cannot start one.
using ThreadBody = std::move_only_function<void()>;
using ThreadStarter = std::function<std::thread(const std::string& name, ThreadBody body)>;
[[nodiscard]] std::thread start_named_thread(const std::string& name, ThreadBody body);

struct NfcLinkOptions {
  std::shared_ptr<transport::PcscApi> backend;  // nullptr: the process-wide one
  ThreadStarter start_thread = start_named_thread;
  std::optional<station::ReaderTask> reader_task;  // nothing: the NFC Info read
  // How the monitor waits: polling (the standard line), or on pcscd's notifications (fast).
  transport::MonitorWait monitor_wait = transport::MonitorWait::Poll;
  // Runs for every NFC message sent (by dispatch and the reader threads) and when the queue
  // closes: the window looks at once.
  Waker waker;
};

class NfcLink {
 public:
  static NfcLink start(NfcLinkOptions options = {});
  // A link fed by a queue someone else writes (no threads of its own).
  static NfcLink from_queue(Receiver<station::NfcMessage> messages);

  NfcLink() = default;
  NfcLink(NfcLink&&) noexcept = default;
  NfcLink& operator=(NfcLink&& other) noexcept;
  NfcLink(const NfcLink&) = delete;
  NfcLink& operator=(const NfcLink&) = delete;
  ~NfcLink() { stop(); }

  // The window's end of the NFC message queue; kept after it reports closed.
  Receiver<station::NfcMessage>& messages() { return messages_; }

  // Stops the monitor (ending a wait it is blocked in) and joins it.
  void stop();

 private:
  Receiver<station::NfcMessage> messages_;
  station::CardCounter counter_;
  std::shared_ptr<transport::MonitorStop> stop_;
  std::thread monitor_;
};

}  // namespace vx::app
