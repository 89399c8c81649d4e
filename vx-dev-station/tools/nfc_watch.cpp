// Watches the PC/SC readers and prints, for every card placed, what the NFC Info read finds:
// a key fob with its identity and authentication result, or another card. Runs until
// interrupted. The command-line view of the station's NFC Info tab.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "vx/base/log.hpp"
#include "vx/station/nfc_dispatch.hpp"
#include "vx/transport/readers.hpp"

namespace {

using namespace vx;
using namespace vx::station;

constexpr std::string_view kLog = "vx_nfc_watch";
std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

std::string describe(const NfcState& state) {
  struct Visitor {
    std::string operator()(const nfc::NoReader&) const { return "no PC/SC reader attached"; }
    std::string operator()(const nfc::WaitingForCard&) const { return "waiting for a card"; }
    std::string operator()(const nfc::ReadingCard&) const { return "reading the card..."; }
    std::string operator()(const nfc::NfcError& e) const { return "error: " + e.text; }
    std::string operator()(const nfc::KeyFob& fob) const {
      const KeyFobInfo& i = fob.info;
      return fmt::format(
          "key fob\n"
          "  reader            {}\n  chip UID          {}\n  card UID          {}\n  ATR               {}\n"
          "  OEF ID            {}\n  key version       {:02X}\n  SCP               {:02X} (i={:02X})\n"
          "  sequence counter  {}\n  SCP03             {}\n  EXTERNAL AUTH     {}",
          i.reader, i.chip_uid, i.card_uid, i.atr, i.oef_id, i.key_version, i.scp_id, i.i_parameter,
          i.sequence_counter, i.scp03_status, i.external_authenticate.empty() ? "-" : i.external_authenticate);
    }
    std::string operator()(const nfc::OtherCard& card) const {
      return fmt::format("other contactless card (not a key fob)\n  reader  {}\n  UID     {}\n  ATR     {}",
                         card.info.reader, card.info.uid, card.info.atr);
    }
  };
  return std::visit(Visitor{}, state);
}

}  // namespace

int main() {
  log::PipelineOptions options;
  const char* filter = std::getenv(log::kFilterVariable);
  options.filter = log::Filter::parse(filter != nullptr ? filter : "")
                       .value_or(*log::Filter::parse("vx_nfc_watch=info,vx_dev_station=info,vx_transport=warn"));
  options.color = log::color_for(options.console);
  log::install(std::move(options));
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  if (const auto reader = transport::choose_reader()) {
    log::info(kLog, "reader: {}", *reader);
  } else {
    log::warn(kLog, "no reader yet; waiting for one");
  }

  auto [monitor_events, dispatch_events] = make_channel<transport::MonitorEvent>();
  auto [messages, incoming] = make_channel<NfcMessage>();
  std::thread monitor([sender = std::move(monitor_events)]() mutable {
    transport::run_monitor(std::move(sender), g_stop);
  });
  std::thread dispatch([events = std::move(dispatch_events), sender = std::move(messages)]() mutable {
    run_nfc_dispatch(std::move(events), std::move(sender), std::make_shared<std::atomic<std::uint64_t>>(0));
  });

  while (true) {
    auto next = incoming.recv_for(std::chrono::milliseconds(200));
    if (next.status == RecvStatus::Disconnected) break;
    if (next.status == RecvStatus::Empty) continue;
    const NfcMessage& message = *next.value;
    if (std::holds_alternative<nfc_msg::CardArrived>(message)) {
      log::info(kLog, "card placed; identifying it");
    } else if (std::holds_alternative<nfc_msg::CardRemoved>(message)) {
      log::info(kLog, "card lifted");
    } else if (const auto* error = std::get_if<nfc_msg::Error>(&message)) {
      log::error(kLog, "{}", error->text);
    } else if (const auto* state = std::get_if<nfc_msg::State>(&message)) {
      std::printf("%s\n", describe(state->state).c_str());
      std::fflush(stdout);
    }
  }
  monitor.join();
  dispatch.join();
  return 0;
}
