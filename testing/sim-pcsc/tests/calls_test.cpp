// The ordinary PC/SC calls against the simulated service: reader list, connect, transmit,
// attributes, reconnect, disconnect, and the handle accounting behind them.
#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace vx::sim::testing {
namespace {

// Asks for the size first and then for the data, checking the empty service, a buffer one byte
// short and a roomy buffer along the way.
TEST(SimCalls, ReaderListFollowsTheTwoCallProtocol) {
  SimPcsc sim;
  const PcscContext context = open_context(sim);
  std::uint32_t length = 0;
  EXPECT_EQ(sim.list_readers(context, nullptr, length), pcsc::kNoReadersAvailable);

  // Covers bytes outside ASCII and a very long name, since names must be copied byte for byte. The
  // list comes to 12 + 8 + 10001 bytes plus the final terminator, 10022 in all.
  const std::vector<std::string> names = {"ACME PICC 0", "\xff\xfe\x80 odd", std::string(10000, 'x')};
  std::string expected;
  for (const auto& name : names) {
    sim.add_reader(name);
    expected += name + '\0';
  }
  expected += '\0';

  ASSERT_EQ(sim.list_readers(context, nullptr, length), pcsc::kSuccess);
  ASSERT_EQ(length, expected.size());
  // One byte short is the tightest size that has to be refused, and the refusal must still report
  // the full size.
  std::vector<char> small(length - 1);
  std::uint32_t small_length = length - 1;
  EXPECT_EQ(sim.list_readers(context, small.data(), small_length), pcsc::kInsufficientBuffer);
  EXPECT_EQ(small_length, expected.size());

  // The seven spare bytes are prefilled with 'z'. If the call reported the capacity instead of the
  // bytes written, they would show up in the comparison below.
  std::vector<char> buffer(length + 7, 'z');
  std::uint32_t written = length + 7;
  ASSERT_EQ(sim.list_readers(context, buffer.data(), written), pcsc::kSuccess);
  EXPECT_EQ(written, expected.size());
  EXPECT_EQ(std::string(buffer.data(), written), expected);

  EXPECT_EQ(sim.list_readers(context + 1000, nullptr, length), pcsc::kInvalidHandle);
}

// The list separates names with zero bytes and ends with an empty one. An empty name would
// therefore look like the end, and "a\0b" like two readers.
TEST(SimCalls, ReaderNamesThatCannotBeListedAreRefused) {
  SimPcsc sim;
  EXPECT_THROW(sim.add_reader(""), std::invalid_argument);
  // The explicit length of 3 is needed: built from the literal alone, the string would stop at the
  // zero byte and be a plain "a".
  EXPECT_THROW(sim.add_reader(std::string("a\0b", 3)), std::invalid_argument);
  sim.add_reader("a");
  // connect looks readers up by name, so a second "a" could not be told from the first.
  EXPECT_THROW(sim.add_reader("a"), std::invalid_argument);
}

TEST(SimCalls, ConnectRefusals) {
  SimPcsc sim;
  sim.add_reader(kReader);
  sim.add_reader("empty reader");
  sim.insert_card(kReader, std::make_shared<FakeCard>());
  const PcscContext context = open_context(sim);
  struct Case {
    const char* name;
    PcscContext context;
    const char* reader;
    std::uint32_t share_mode;
    PcscCode expected;
  };
  // Each case gets one thing wrong and keeps the rest valid, so the expected code shows which
  // check answered. Share mode 9 lies outside the range 1 to 3 that connect accepts.
  const Case cases[] = {
      {"unknown reader", context, "nowhere", pcsc::kShareShared, pcsc::kUnknownReader},
      {"no card", context, "empty reader", pcsc::kShareShared, pcsc::kNoSmartcard},
      {"null reader", context, nullptr, pcsc::kShareShared, pcsc::kInvalidParameter},
      {"bad share mode", context, kReader, 9, kInvalidValue},
      {"bad context", context + 1000, kReader, pcsc::kShareShared, pcsc::kInvalidHandle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcscCard card = 0;
    std::uint32_t active = 0;
    EXPECT_EQ(sim.connect(c.context, c.reader, c.share_mode, pcsc::kProtocolT1, card, active), c.expected);
  }
  // A refused connect must not leave a handle behind.
  EXPECT_EQ(sim.open_cards(), 0u);
}

TEST(SimCalls, ActiveProtocolIsTheReadersAndTransmitMustUseIt) {
  for (const std::uint32_t protocol : {pcsc::kProtocolT0, pcsc::kProtocolT1, pcsc::kProtocolRaw}) {
    SCOPED_TRACE(protocol);
    SimPcsc sim;
    sim.add_reader(kReader, protocol);
    sim.insert_card(kReader, std::make_shared<FakeCard>());
    const PcscContext context = open_context(sim);
    PcscCard card = 0;
    std::uint32_t active = 0;
    // Raw is not among the requested protocols, yet it must come back as active when the reader is
    // set to it: the simulator reports the reader's protocol and does not negotiate.
    ASSERT_EQ(sim.connect(context, kReader, pcsc::kShareShared, pcsc::kProtocolT0 | pcsc::kProtocolT1, card, active),
              pcsc::kSuccess);
    EXPECT_EQ(active, protocol);
    const Bytes command = {0xFF, 0xCA, 0x00, 0x00, 0x00};
    std::uint8_t receive[16];
    // Tries all three protocols on the same handle. A mismatch must not harm the handle, or the
    // matching protocol would fail when its turn comes after one.
    for (const std::uint32_t used : {pcsc::kProtocolT0, pcsc::kProtocolT1, pcsc::kProtocolRaw}) {
      std::uint32_t length = sizeof receive;
      EXPECT_EQ(sim.transmit(card, used, command.data(), 5, receive, length),
                used == protocol ? pcsc::kSuccess : kProtocolMismatch);
    }
  }
}

TEST(SimCalls, TransmitForwardsCommandsAndCopiesResponses) {
  Station station({0x01, 0x02, 0x90, 0x00});
  const Bytes command = {0x00, 0xB0, 0x00, 0x00, 0x02};
  Bytes response;
  ASSERT_EQ(station.send(command, &response), pcsc::kSuccess);
  EXPECT_EQ(response, (Bytes{0x01, 0x02, 0x90, 0x00}));
  // Checks both ends: what the card was given and what the simulator logged.
  EXPECT_EQ(station.card->received, (std::vector<Bytes>{command}));
  EXPECT_EQ(station.sim.commands(), (std::vector<Bytes>{command}));
}

TEST(SimCalls, MuteCardAnswersNotTransacted) {
  Station station(Bytes{});
  station.sim.short_responses(0);  // a length fault cannot turn silence into an answer
  EXPECT_EQ(station.send({0x00, 0xB0, 0x00, 0x00, 0x02}), kNotTransacted);
  // The command did reach the card, so the error comes from its empty answer and not from an
  // earlier refusal.
  EXPECT_EQ(station.card->received.size(), 1u);
}

TEST(SimCalls, AtrIsReadInTwoCalls) {
  Station station;
  const Bytes atr = station.card->atr();
  std::uint32_t length = 0;
  ASSERT_EQ(station.sim.get_attrib(station.handle, pcsc::kAttrAtrString, nullptr, length), pcsc::kSuccess);
  ASSERT_EQ(length, atr.size());
  Bytes small(atr.size() - 1);
  // A separate variable takes the failing call's result, so `length` still holds the size from the
  // query when the real buffer is made.
  std::uint32_t small_length = static_cast<std::uint32_t>(small.size());
  EXPECT_EQ(station.sim.get_attrib(station.handle, pcsc::kAttrAtrString, small.data(), small_length),
            pcsc::kInsufficientBuffer);
  EXPECT_EQ(small_length, atr.size());
  Bytes buffer(length);
  ASSERT_EQ(station.sim.get_attrib(station.handle, pcsc::kAttrAtrString, buffer.data(), length), pcsc::kSuccess);
  EXPECT_EQ(buffer, atr);
  // Attributes other than the ATR string are refused even for a mere length query.
  EXPECT_EQ(station.sim.get_attrib(station.handle, 0x00010100, nullptr, length), kUnsupportedFeature);
}

TEST(SimCalls, ReconnectResetsTheCardOnlyWhenAsked) {
  Station station;
  std::uint32_t active = 0;
  ASSERT_EQ(station.sim.reconnect(station.handle, pcsc::kShareShared, pcsc::kProtocolT1, pcsc::kLeaveCard, active),
            pcsc::kSuccess);
  // kLeaveCard on a card that already has power must not touch it.
  EXPECT_EQ(station.card->resets, 0);
  ASSERT_EQ(station.sim.reconnect(station.handle, pcsc::kShareShared, pcsc::kProtocolT1,
                                  pcsc::kResetCardDisposition, active),
            pcsc::kSuccess);
  EXPECT_EQ(station.card->resets, 1);
  EXPECT_EQ(active, pcsc::kProtocolT1);
  // The handle belongs to the insertion that ends here, so even a reconnect cannot save it.
  station.sim.remove_card(kReader);
  EXPECT_EQ(station.sim.reconnect(station.handle, pcsc::kShareShared, pcsc::kProtocolT1,
                                  pcsc::kResetCardDisposition, active),
            pcsc::kRemovedCard);
}

TEST(SimCalls, DisconnectEndsTheHandleAndIsAccountedFor) {
  Station station;
  SimPcsc& sim = station.sim;
  // The fixture has already connected once, which is where this power-on and the open handle come
  // from.
  EXPECT_EQ(station.card->power_ons, 1);
  EXPECT_EQ(sim.open_contexts(), 1u);
  EXPECT_EQ(sim.open_cards(), 1u);
  ASSERT_EQ(sim.disconnect(station.handle, pcsc::kResetCardDisposition), pcsc::kSuccess);
  EXPECT_EQ(station.card->resets, 1);
  EXPECT_EQ(station.send({0x00, 0xB0, 0x00, 0x00, 0x02}), pcsc::kInvalidHandle);
  // The second disconnect is refused, but its disposition is logged all the same, as the next
  // check shows.
  EXPECT_EQ(sim.disconnect(station.handle, pcsc::kLeaveCard), pcsc::kInvalidHandle);
  EXPECT_EQ(sim.dispositions(), (std::vector<std::uint32_t>{pcsc::kResetCardDisposition, pcsc::kLeaveCard}));
  EXPECT_EQ(sim.open_cards(), 0u);
  EXPECT_EQ(sim.undisconnected_cards(), 0u);

  // Releasing a context ends its handles on the service side, but the handle still
  // counts as never disconnected.
  PcscCard second = 0;
  ASSERT_EQ(connect(sim, station.context, second), pcsc::kSuccess);
  ASSERT_EQ(sim.release_context(station.context), pcsc::kSuccess);
  EXPECT_EQ(sim.open_contexts(), 0u);
  EXPECT_EQ(sim.open_cards(), 0u);
  EXPECT_EQ(sim.undisconnected_cards(), 1u);
  EXPECT_EQ(sim.unreleased_contexts(), 0u);
  // One connect from the fixture plus the one above. The two disconnects include the refused one,
  // because calls are counted before they are checked.
  EXPECT_EQ(sim.calls(SimCall::kConnect), 2u);
  EXPECT_EQ(sim.calls(SimCall::kDisconnect), 2u);
}

TEST(SimCalls, UnpoweredCardIsPoweredAgainByTheNextConnect) {
  Station station;
  SimPcsc& sim = station.sim;
  ASSERT_EQ(sim.disconnect(station.handle, 2 /* unpower */), pcsc::kSuccess);
  EXPECT_EQ(station.card->power_offs, 1);
  ASSERT_EQ(connect(sim, station.context, station.handle), pcsc::kSuccess);
  // One power-on from the fixture's connect and one from the connect after the unpowering.
  EXPECT_EQ(station.card->power_ons, 2);
  sim.remove_card(kReader);
  // The card has power again by now, so removing it adds a second power-off to the one from the
  // disconnect.
  EXPECT_EQ(station.card->power_offs, 2);
}

}  // namespace
}  // namespace vx::sim::testing
