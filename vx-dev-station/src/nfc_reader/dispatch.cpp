#include "vx/base/log.hpp"
#include "vx/station/card_work.hpp"
#include "vx/station/nfc_dispatch.hpp"
#include "vx/station/nfc_reader.hpp"
#include "vx/station/reader_claims.hpp"

namespace vx::station {
namespace {

constexpr std::string_view kLog = "vx_dev_station::nfc_dispatch";

}  // namespace

void report_reader_abort(std::uint64_t request, const Sender<NfcMessage>& messages,
                         const std::atomic<std::uint64_t>& card_counter) {
  log::error(kLog, "{}", kReaderThreadPanicked);
  if (request + 1 == card_counter.load()) messages.send(nfc_msg::State{nfc::NfcError{std::string(kReaderThreadPanicked)}});
}

ReaderTask nfc_info_task(IdentifyOptions options) {
  return [options = std::move(options)](std::string reader, std::uint64_t request, Sender<NfcMessage> messages,
                                        CardCounter counter) {
    start_tracked(CardWork::Kind::Reads, [reader = std::move(reader), request, messages = std::move(messages),
                                          counter = std::move(counter), options] {
      try {
        // A card a worker owns is not read: the worker's own messages tell what happens to
        // it. Once the worker lets go, the card is read unless a newer one arrived meanwhile.
        const auto stale = [&] { return counter->load() != request + 1; };
        if (!reader_claims().wait_until_free(reader, stale)) return;
        nfc_info_read(reader, request, messages, *counter, options);
      } catch (...) {
        report_reader_abort(request, messages, *counter);
      }
    });
  };
}

void run_nfc_dispatch(Receiver<transport::MonitorEvent> events, Sender<NfcMessage> messages, CardCounter counter,
                      const ReaderTask& reader_task) {
  while (auto event = events.recv()) {
    if (std::holds_alternative<transport::ReaderAbsent>(*event)) {
      messages.send(nfc_msg::State{nfc::NoReader{}});
    } else if (const auto* present = std::get_if<transport::CardPresent>(&*event)) {
      const std::uint64_t request = counter->fetch_add(1);
      messages.send(nfc_msg::CardArrived{});
      reader_task(present->reader, request, messages, counter);
    } else if (std::holds_alternative<transport::CardAbsent>(*event)) {
      messages.send(nfc_msg::CardRemoved{});
    } else if (const auto* failure = std::get_if<transport::MonitorFailure>(&*event)) {
      messages.send(nfc_msg::Error{failure->text});
    }
  }
  log::debug(kLog, "monitor queue closed; dispatch ends");
}

}  // namespace vx::station
