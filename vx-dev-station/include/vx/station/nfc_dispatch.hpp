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
#include "vx/station/card_ticket.hpp"
#include "vx/station/nfc_message.hpp"
#include "vx/station/nfc_reader.hpp"
#include "vx/transport/monitor.hpp"

namespace vx::station {

// Runs for each card placed, and starts its own thread: (reader, the card's ticket, messages).
using ReaderTask = std::function<void(std::string, CardTicket, Sender<NfcMessage>)>;

inline constexpr std::string_view kReaderThreadPanicked = "Reader thread panicked";

// What a reader thread that ended abnormally tells the window (unless a newer card arrived).
void report_reader_abort(const CardTicket& ticket, const Sender<NfcMessage>& messages);

// The NFC Info read on a detached thread.
[[nodiscard]] ReaderTask nfc_info_task(IdentifyOptions options = {});

// Blocks on the monitor's events until that queue closes, then drops its senders.
void run_nfc_dispatch(Receiver<transport::MonitorEvent> events, Sender<NfcMessage> messages, CardCounter counter,
                      const ReaderTask& reader_task = nfc_info_task());

}  // namespace vx::station
