#include "vx/base/log.hpp"
#include "vx/station/card_work.hpp"
#include "vx/station/nfc_dispatch.hpp"
#include "vx/station/nfc_reader.hpp"
#include "vx/station/reader_claims.hpp"

namespace vx::station {
namespace {

constexpr std::string_view kLog = "vx_dev_station::nfc_dispatch";

}  // namespace

void report_reader_abort(const CardTicket& ticket, const Sender<NfcMessage>& messages) {
  log::error(kLog, "{}", kReaderThreadPanicked);
  if (ticket.current()) messages.send(nfc_msg::State{nfc::NfcError{std::string(kReaderThreadPanicked)}});
}

ReaderTask nfc_info_task(IdentifyOptions options) {
  return [options = std::move(options)](std::string reader, CardTicket ticket, Sender<NfcMessage> messages) {
    start_tracked(CardWork::Kind::Reads, [reader = std::move(reader), ticket = std::move(ticket),
                                          messages = std::move(messages), options] {
      try {
        // A card a worker owns is not read: the worker's own messages tell what happens to
        // it. Once the worker lets go, the card is read unless a newer one arrived meanwhile.
        if (!reader_claims().wait_until_free(reader, [&] { return !ticket.current(); })) return;
        nfc_info_read(reader, ticket, messages, options);
      } catch (...) {
        report_reader_abort(ticket, messages);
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
      CardTicket ticket{counter->fetch_add(1), counter};
      messages.send(nfc_msg::CardArrived{});
      reader_task(present->reader, std::move(ticket), messages);
    } else if (std::holds_alternative<transport::CardAbsent>(*event)) {
      messages.send(nfc_msg::CardRemoved{});
    } else if (const auto* failure = std::get_if<transport::MonitorFailure>(&*event)) {
      messages.send(nfc_msg::Error{failure->text});
    }
  }
  log::debug(kLog, "monitor queue closed; dispatch ends");
}

}  // namespace vx::station
