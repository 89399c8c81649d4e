// Scripted faults: each fires the scripted number of times, then the call works again.
#include <functional>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace vx::sim::testing {
namespace {

const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x02, 0xF0, 0x01};

// Each case scripts its faults on a fresh station and repeats one call as often as `expected` has
// entries. The entries after the last fault prove that the call recovers.
TEST(SimFaults, EachFaultCountsDownThenTheCallSucceeds) {
  struct Case {
    const char* name;
    std::function<void(SimPcsc&)> script;
    std::function<PcscCode(Station&)> call;
    std::vector<PcscCode> expected;
  };
  const auto establish = [](Station& s) { PcscContext c = 0; return s.sim.establish_context(pcsc::kScopeUser, c); };
  const auto connect_again = [](Station& s) { PcscCard c = 0; return connect(s.sim, s.context, c); };
  const auto transmit = [](Station& s) { return s.send(kSelect); };
  const auto reconnect = [](Station& s) {
    std::uint32_t p = 0;
    return s.sim.reconnect(s.handle, pcsc::kShareShared, pcsc::kProtocolT1, pcsc::kResetCardDisposition, p);
  };
  const auto list = [](Station& s) { std::uint32_t n = 0; return s.sim.list_readers(s.context, nullptr, n); };
  // The caller claims to know nothing of the reader's state, so the wait reports the present card
  // at once. Without a fault it therefore ends in success, not in a timeout.
  const auto wait = [](Station& s) {
    std::vector<PcscReaderState> states = {{kReader, pcsc::kStateUnaware, 0}};
    return s.sim.get_status_change(s.context, 100, states);
  };
  // A null buffer makes this the kLength step. The lambda below passes a real buffer and so
  // reaches the kData step.
  const auto attrib_length = [](Station& s) {
    std::uint32_t n = 0;
    return s.sim.get_attrib(s.handle, pcsc::kAttrAtrString, nullptr, n);
  };
  const auto attrib_data = [](Station& s) {
    std::uint8_t atr[64];
    std::uint32_t n = sizeof atr;
    return s.sim.get_attrib(s.handle, pcsc::kAttrAtrString, atr, n);
  };
  const PcscCode ok = pcsc::kSuccess;
  const Case cases[] = {
      {"establish_context", [](SimPcsc& s) { s.fail_next(SimCall::kEstablishContext, pcsc::kNoMemory, 2); },
       establish, {pcsc::kNoMemory, pcsc::kNoMemory, ok}},
      {"connect busy", [](SimPcsc& s) { s.connect_busy(2); }, connect_again,
       {pcsc::kSharingViolation, pcsc::kSharingViolation, ok}},
      {"transmit", [](SimPcsc& s) { s.fail_next(SimCall::kTransmit, pcsc::kCommError, 1); }, transmit,
       {pcsc::kCommError, ok, ok}},
      {"queued transmit faults", [](SimPcsc& s) {
         // Two scripts for one call must line up instead of the second replacing the first.
         s.fail_next(SimCall::kTransmit, pcsc::kCommError, 1);
         s.fail_next(SimCall::kTransmit, pcsc::kNotReady, 2);
       }, transmit, {pcsc::kCommError, pcsc::kNotReady, pcsc::kNotReady, ok}},
      {"reconnect", [](SimPcsc& s) { s.fail_next(SimCall::kReconnect, pcsc::kNotReady, 1); }, reconnect,
       {pcsc::kNotReady, ok}},
      {"list_readers", [](SimPcsc& s) { s.fail_next(SimCall::kListReaders, pcsc::kNoService, 1); }, list,
       {pcsc::kNoService, ok}},
      {"get_status_change", [](SimPcsc& s) { s.fail_next(SimCall::kGetStatusChange, pcsc::kCommError, 2); },
       wait, {pcsc::kCommError, pcsc::kCommError, ok}},
      {"attribute length step", [](SimPcsc& s) { s.fail_get_attrib(AttribStep::kLength, pcsc::kCommError); },
       attrib_length, {pcsc::kCommError, ok}},
      {"attribute data step spares the length step",
       [](SimPcsc& s) { s.fail_get_attrib(AttribStep::kData, pcsc::kCommError); }, attrib_length, {ok, ok}},
      {"attribute data step", [](SimPcsc& s) { s.fail_get_attrib(AttribStep::kData, pcsc::kCommError); },
       attrib_data, {pcsc::kCommError, ok}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so faults left unused by one cannot leak into the next. The case
    // that scripts the data step but only asks for the length does leave one.
    Station station;
    c.script(station.sim);
    std::vector<PcscCode> got;
    for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(c.call(station));
    EXPECT_EQ(got, c.expected);
  }
}

// transmit logs the command before it takes the fault, and takes the fault before it calls the
// card. Two sends therefore give two log entries and two counted calls, but the card receives one
// command.
TEST(SimFaults, FailedTransmitsStillLogTheCommandButSpareTheCard) {
  Station station;
  station.sim.fail_next(SimCall::kTransmit, pcsc::kCommError, 1);
  EXPECT_EQ(station.send(kSelect), pcsc::kCommError);
  EXPECT_EQ(station.send(kSelect), pcsc::kSuccess);
  EXPECT_EQ(station.sim.commands(), (std::vector<Bytes>{kSelect, kSelect}));
  EXPECT_EQ(station.card->received.size(), 1u);
  EXPECT_EQ(station.sim.calls(SimCall::kTransmit), 2u);
}

TEST(SimFaults, ConnectStaysBusyUntilTheHolderLetsGo) {
  Station station;
  SimPcsc& sim = station.sim;
  // The limit is absolute, so the current virtual time is added. The connects below come 0, 300
  // and 600 ms later, and the last one succeeds because the limit itself is no longer busy.
  sim.connect_busy_until(sim.now() + 600ms);
  PcscCard card = 0;
  EXPECT_EQ(connect(sim, station.context, card), pcsc::kSharingViolation);
  // Moves virtual time only; the test does not really wait. The sleep is also recorded, which the
  // last check reads.
  sim.sleep_for(300ms);
  EXPECT_EQ(connect(sim, station.context, card), pcsc::kSharingViolation);
  sim.sleep_for(300ms);
  EXPECT_EQ(connect(sim, station.context, card), pcsc::kSuccess);
  EXPECT_EQ(sim.sleeps(), (std::vector<SimPcsc::Duration>{300ms, 300ms}));
}

class CardRemovalAtTransmit : public ::testing::TestWithParam<RemovalPoint> {};

TEST_P(CardRemovalAtTransmit, TheNthTransmitLosesTheCardForGood) {
  Station station;
  SimPcsc& sim = station.sim;
  // The count starts with the next transmit, so two sends pass and the third loses the card.
  sim.remove_card_at_transmit(3, GetParam());
  EXPECT_EQ(station.send(kSelect), pcsc::kSuccess);
  EXPECT_EQ(station.send(kSelect), pcsc::kSuccess);
  EXPECT_EQ(station.send(kSelect), pcsc::kRemovedCard);
  EXPECT_FALSE(sim.has_card(kReader));
  EXPECT_EQ(station.card->power_offs, 1);
  // With kAfterCommand the card carries out the third command and only its answer is lost. With
  // kBeforeCommand the command never gets there. The caller sees kRemovedCard in both cases.
  const std::size_t seen_by_card = GetParam() == RemovalPoint::kAfterCommand ? 3 : 2;
  EXPECT_EQ(station.card->received.size(), seen_by_card);

  // The same card back on the reader does not revive the old handle.
  sim.insert_card(kReader, station.card);
  // Putting the card back counts as a new insertion, and the old handle still refers to the
  // earlier one.
  EXPECT_EQ(station.send(kSelect), pcsc::kRemovedCard);
  EXPECT_EQ(station.card->received.size(), seen_by_card);
  // A stale handle can still be closed. As its insertion no longer matches, the card now on the
  // reader is left alone.
  EXPECT_EQ(sim.disconnect(station.handle, pcsc::kLeaveCard), pcsc::kSuccess);
  // Stores the new handle in the station, so the send below uses it.
  ASSERT_EQ(connect(sim, station.context, station.handle), pcsc::kSuccess);
  EXPECT_EQ(station.send(kSelect), pcsc::kSuccess);
}

INSTANTIATE_TEST_SUITE_P(Points, CardRemovalAtTransmit,
                         ::testing::Values(RemovalPoint::kBeforeCommand, RemovalPoint::kAfterCommand));

// Checks the result code, the reported length and the bytes of each altered reply, then sends
// again to see the plain reply return.
TEST(SimFaults, ResponseLengthFaultsApplyOnceEach) {
  const Bytes reply = {0x61, 0x62, 0x63, 0x90, 0x00};
  struct Case {
    const char* name;
    std::function<void(SimPcsc&)> script;
    std::uint32_t capacity;
    PcscCode rv;
    std::uint32_t length;
  };
  // `capacity` is the size of the receive buffer and `length` the size the call must report, also
  // when it fails. The last case scripts nothing: a five-byte reply does not fit into four bytes.
  const Case cases[] = {
      {"one byte", [](SimPcsc& s) { s.short_responses(1); }, 258, pcsc::kSuccess, 1},
      {"no bytes", [](SimPcsc& s) { s.short_responses(0); }, 258, pcsc::kSuccess, 0},
      {"largest deliverable", [](SimPcsc& s) { s.oversize_responses(); }, pcsc::kMaxResponse, pcsc::kSuccess,
       pcsc::kMaxResponse},
      {"beyond the buffer", [](SimPcsc& s) { s.oversize_responses(pcsc::kMaxResponse + 1); }, pcsc::kMaxResponse,
       pcsc::kInsufficientBuffer, pcsc::kMaxResponse + 1},
      {"plain reply, small buffer", [](SimPcsc&) {}, 4, pcsc::kInsufficientBuffer, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station station(reply);
    c.script(station.sim);
    Bytes response;
    EXPECT_EQ(station.send(kSelect, &response, c.capacity), c.rv);
    // Checked for failures too, since kInsufficientBuffer has to come with the size that was
    // needed.
    EXPECT_EQ(station.last_length, c.length);
    if (c.rv == pcsc::kSuccess) {
      // The prefix is built for oversized answers as well, so the length is capped at that of the
      // reply; otherwise the iterator would run past its end.
      const Bytes prefix(reply.begin(), reply.begin() + std::min<std::size_t>(c.length, reply.size()));
      if (c.length <= reply.size()) {
        EXPECT_EQ(response, prefix);
      } else {
        // The third byte from the end is filler where the plain reply has 63, so this shows that
        // only the status word was kept.
        EXPECT_EQ(Bytes(response.end() - 3, response.end()), (Bytes{0x00, 0x90, 0x00}));
      }
    }
    // The fault was scripted for a single answer, so the same command now gets the full reply.
    EXPECT_EQ(station.send(kSelect, &response), pcsc::kSuccess);
    EXPECT_EQ(response, reply);
  }
}

TEST(SimFaults, ReaderListLengthsCanBeOverstated) {
  Station station;
  SimPcsc& sim = station.sim;
  // The name, its own terminator and the empty name that ends the list.
  const std::uint32_t needed = static_cast<std::uint32_t>(std::string_view(kReader).size()) + 2;

  sim.overstate_reader_list_size(10);
  std::uint32_t length = 0;
  ASSERT_EQ(sim.list_readers(station.context, nullptr, length), pcsc::kSuccess);
  EXPECT_EQ(length, needed + 10);
  std::vector<char> buffer(length);
  // `length` goes in as the overstated capacity, needed + 10, and must come back as the true size.
  // The overstated size affected only the query.
  ASSERT_EQ(sim.list_readers(station.context, buffer.data(), length), pcsc::kSuccess);
  EXPECT_EQ(length, needed);

  sim.overstate_reader_list_written(5);
  length = static_cast<std::uint32_t>(buffer.size());
  ASSERT_EQ(sim.list_readers(station.context, buffer.data(), length), pcsc::kSuccess);
  // The overstatement is added to the capacity, so the call claims needed + 10 + 5 bytes, more
  // than the buffer can hold.
  EXPECT_EQ(length, buffer.size() + 5);
  // Only the reported count is wrong; the bytes in the buffer are the correct list.
  EXPECT_EQ(std::string(buffer.data(), needed), std::string(kReader) + '\0' + '\0');

  // Both scripts were for one use, so a new query gives the true size.
  ASSERT_EQ(sim.list_readers(station.context, nullptr, length), pcsc::kSuccess);
  EXPECT_EQ(length, needed);
}

TEST(SimFaults, ScriptedInsufficientBufferStillReportsTheNeededLength) {
  Station station;
  SimPcsc& sim = station.sim;
  // Without the fault this length query would succeed, so the error can only come from the script.
  sim.fail_get_attrib(AttribStep::kLength, pcsc::kInsufficientBuffer);
  std::uint32_t length = 0;
  EXPECT_EQ(sim.get_attrib(station.handle, pcsc::kAttrAtrString, nullptr, length), pcsc::kInsufficientBuffer);
  EXPECT_EQ(length, station.card->atr().size());

  sim.fail_next(SimCall::kListReaders, pcsc::kInsufficientBuffer);
  // Far more room than the list needs. The call must fail nevertheless and replace the 256 with
  // the true size.
  std::vector<char> roomy(256);
  length = static_cast<std::uint32_t>(roomy.size());
  EXPECT_EQ(sim.list_readers(station.context, roomy.data(), length), pcsc::kInsufficientBuffer);
  EXPECT_EQ(length, std::string_view(kReader).size() + 2);
}

// Scripts three kinds of fault that are stored in different places: a queue, a point in time and a
// pending removal. Each one left behind would break one of the checks at the end.
TEST(SimFaults, ClearFaultsDropsWhatHasNotFired) {
  Station station;
  SimPcsc& sim = station.sim;
  sim.fail_next(SimCall::kTransmit, pcsc::kCommError, 5);
  sim.connect_busy_until(10s);
  sim.remove_card_at_transmit(1);
  sim.clear_faults();
  EXPECT_EQ(station.send(kSelect), pcsc::kSuccess);
  PcscCard card = 0;
  EXPECT_EQ(connect(sim, station.context, card), pcsc::kSuccess);
  // The send above would have been the first counted transmit, so a card still in place shows that
  // the removal was dropped.
  EXPECT_TRUE(sim.has_card(kReader));
}

}  // namespace
}  // namespace vx::sim::testing
