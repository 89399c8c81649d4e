// The dispatch thread between the presence monitor and the window: turns presence events
// into NFC messages and starts one identification thread per card placed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vx/base/channel.hpp"
#include "vx/station/nfc_message.hpp"
#include "vx/station/nfc_reader.hpp"
#include "vx/transport/monitor.hpp"

namespace vx::station {

using CardCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Runs on its own thread for each card placed: (reader, request number, messages, counter).
using ReaderTask = std::function<void(std::string, std::uint64_t, Sender<NfcMessage>, CardCounter)>;

inline constexpr std::string_view kReaderThreadPanicked = "Reader thread panicked";

// What a reader thread that ended abnormally tells the window (unless a newer card arrived).
void report_reader_abort(std::uint64_t request, const Sender<NfcMessage>& messages,
                         const std::atomic<std::uint64_t>& card_counter);

// The NFC Info read on a detached thread.
[[nodiscard]] ReaderTask nfc_info_task(IdentifyOptions options = {});

// Blocks on the monitor's events until that queue closes, then drops its senders.
void run_nfc_dispatch(Receiver<transport::MonitorEvent> events, Sender<NfcMessage> messages, CardCounter counter,
                      const ReaderTask& reader_task = nfc_info_task());

}  // namespace vx::station
