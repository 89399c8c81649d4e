/*
 * Tests how card presence events turn into messages for the receiver and into identification
 * tasks, and how stale results are held back. Dispatch takes events from one channel, sends
 * messages on another and hands every arrival to a reader task together with a ticket. The ticket
 * pairs a request number with the shared counter of arrivals, so a task can tell whether its card
 * is still the newest. A real identification task must also wait for the claim on its reader
 * before it connects. The last test covers the serial derived from the two UIDs.
 */
#include "vx/fixtures/uids.hpp"
#include "vx/station/nfc_dispatch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vx/station/nfc_reader.hpp"
#include "vx/station/reader_claims.hpp"

#include <vfob/fob_setup.hpp>
#include <vx/sim/sim_pcsc.hpp>

namespace vx::station {
namespace {

using transport::CardAbsent;
using transport::CardPresent;
using transport::MonitorFailure;
using transport::ReaderAbsent;

// Dispatch runs on the test's own thread, so all events are queued first and the monitor's sender
// is closed before the call. The recording task writes to a plain vector without a lock, which
// holds only while dispatch calls it on this same thread.
TEST(NfcDispatch, TurnsPresenceEventsIntoMessagesAndReaderTasks) {
  auto [monitor, events] = make_channel<transport::MonitorEvent>();
  auto [sender, messages] = make_channel<NfcMessage>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::pair<std::string, std::uint64_t>> started;
  const ReaderTask record = [&](std::string reader, CardTicket ticket, Sender<NfcMessage>) {
    started.emplace_back(std::move(reader), ticket.request);
  };
  monitor.send(ReaderAbsent{});
  monitor.send(CardPresent{"PICC 0"});
  monitor.send(CardAbsent{});
  monitor.send(CardPresent{"PICC 0"});
  monitor.send(MonitorFailure{"PC/SC service error: Service not available."});
  // Closing the sender is what lets run_nfc_dispatch return once it has drained the queue; with it
  // open, the call would keep waiting for events.
  monitor.reset();  // the monitor ended
  run_nfc_dispatch(std::move(events), std::move(sender), counter, record);

  std::vector<NfcMessage> received;
  while (auto message = messages.try_recv().value) received.push_back(std::move(*message));
  const std::vector<NfcMessage> expected = {
      nfc_msg::State{nfc::NoReader{}}, nfc_msg::CardArrived{}, nfc_msg::CardRemoved{}, nfc_msg::CardArrived{},
      nfc_msg::Error{"PC/SC service error: Service not available."}};
  EXPECT_EQ(received, expected);
  // The recording task drops its copy of the sender on return, so none is left once dispatch ends.
  EXPECT_EQ(messages.try_recv().status, RecvStatus::Disconnected) << "dispatch drops its sender at the end";
  // Request numbers are the counter before each arrival's increment.
  EXPECT_EQ(started, (std::vector<std::pair<std::string, std::uint64_t>>{{"PICC 0", 0}, {"PICC 0", 1}}));
  EXPECT_EQ(counter->load(), 2u);
}

// A ticket is the newest when its request number plus one equals the counter. With the counter at
// 2, ticket 0 is stale and ticket 1 is current.
TEST(NfcDispatch, ReaderAbortIsShownOnlyForTheNewestCard) {
  auto [sender, messages] = make_channel<NfcMessage>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(2);
  report_reader_abort(CardTicket{0, counter}, sender);  // a newer card arrived since
  EXPECT_EQ(messages.try_recv().status, RecvStatus::Empty);
  report_reader_abort(CardTicket{1, counter}, sender);
  EXPECT_EQ(messages.try_recv().value, NfcMessage(nfc_msg::State{nfc::NfcError{"Reader thread panicked"}}));
}

// A card whose reader a worker owns is read only once the worker lets go, and not at all
// when a newer card arrived meanwhile.
TEST(NfcDispatch, IdentificationWaitsForTheWorkerThatOwnsTheReader) {
  constexpr const char* kReader = "Claimed PICC 0";
  auto sim = std::make_shared<sim::SimPcsc>();
  sim->add_reader(kReader);
  sim->insert_card(kReader, vfob::make_fob(vfob::FobSetup::kDefault, {}));
  IdentifyOptions options;
  options.backend = sim;
  const ReaderTask task = nfc_info_task(options);

  for (const bool newer_card_arrives : {false, true}) {
    SCOPED_TRACE(newer_card_arrives ? "a newer card arrives meanwhile" : "the worker lets go");
    auto claim = reader_claims().try_claim(kReader);
    ASSERT_TRUE(claim.has_value());
    auto [sender, messages] = make_channel<NfcMessage>();
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
    // Both rounds share one simulated service and the first ends in a connection, so calls are
    // compared with a baseline.
    const std::size_t connects = sim->calls(sim::SimCall::kConnect);
    task(kReader, CardTicket{0, counter}, std::move(sender));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(sim->calls(sim::SimCall::kConnect), connects) << "nothing is sent to a card a worker owns";
    // The counter has to move before the claim is released, or the task could still find its
    // ticket to be the newest and connect.
    if (newer_card_arrives) counter->store(2);
    claim.reset();
    const auto message = messages.recv_for(std::chrono::seconds(3));
    if (newer_card_arrives) {
      // An empty value covers both a channel closed without a message and three seconds of
      // silence.
      EXPECT_FALSE(message.value.has_value());
      EXPECT_EQ(sim->calls(sim::SimCall::kConnect), connects);
    } else {
      ASSERT_TRUE(message.value.has_value());
      const auto* state = std::get_if<nfc_msg::State>(&*message.value);
      ASSERT_NE(state, nullptr);
      EXPECT_TRUE(std::holds_alternative<nfc::KeyFob>(state->state));
    }
  }
}

// The chip UID wins when there is one. Otherwise the first seven bytes of the card UID are used,
// so ten bytes give 14 hex digits, and a shorter UID such as 1122 is used whole.
TEST(FobSerial, ChipUidFirstThenTheCardUidPrefix) {
  using fixtures::card_uid;
  EXPECT_EQ(fob_serial(fixtures::chip_uid("045a3c129e6180"), card_uid("11223344556677889900")), "VX-045a3c129e6180");
  EXPECT_EQ(fob_serial({}, card_uid("11223344556677889900")), "VX-11223344556677");
  EXPECT_EQ(fob_serial({}, card_uid("1122")), "VX-1122");
}

}  // namespace
}  // namespace vx::station
