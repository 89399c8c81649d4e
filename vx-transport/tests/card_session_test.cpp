/*
 * Runs CardSession against a simulated PC/SC service and checks its answers, error texts, retries
 * and clean-up. A test places a card, connects, scripts faults into the simulator and then reads
 * back the calls, sleeps and commands it recorded. The order matters: connected() wipes the
 * history after connecting, so later counts cover only what the test itself does. Expected pauses
 * are compared as exact lists, which pins both the number of attempts and the waits between them.
 */
#include "vx/transport/card_session.hpp"

#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "vx/base/hex.hpp"

namespace vx::transport {
namespace {

using namespace std::chrono_literals;
using sim::SimCall;
using testing::kPicc;

class CardSessionTest : public ::testing::Test, protected testing::SimFixture {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns a session.
  CardSession connected() {
    place();
    auto session = CardSession::connect(sim, kPicc);
    EXPECT_TRUE(session.has_value()) << session.error().text();
    sim->clear_history();
    return std::move(*session);
  }
};

const CommandApdu kGetUid{0xFF, 0xCA, 0x00, 0x00, {}, 0};

// The inner block ends the session first, since the disconnect and the context release checked
// afterwards come from its destructor.
TEST_F(CardSessionTest, ConnectExchangeAndDropLeaveTheCardAndReleaseEverything) {
  {
    CardSession session = connected();
    const auto uid = session.read_uid();
    ASSERT_TRUE(uid.has_value()) << uid.error().text();
    EXPECT_EQ(*uid, fob->uid());
    const auto atr = session.read_atr();
    ASSERT_TRUE(atr.has_value()) << atr.error();
    EXPECT_EQ(*atr, fob->atr());
    EXPECT_TRUE(session.cold_reset().has_value());
    EXPECT_EQ(session.protocol(), Protocol::T1);
  }
  // Exactly one disposition is expected, so the card is disconnected once and left as it is,
  // without a reset or power-down.
  EXPECT_EQ(sim->dispositions(), std::vector<std::uint32_t>{pcsc::kLeaveCard});
  EXPECT_EQ(sim->unreleased_contexts(), 0u);
  EXPECT_EQ(sim->undisconnected_cards(), 0u);
}

// Three attempts at most, with 100 ms between them, so three failures give two pauses. A status
// word such as 6D00 ends the loop at once because the card did answer.
TEST_F(CardSessionTest, TransmitRetriesOnlyPcscAndLengthFailures) {
  struct Case {
    const char* name;
    std::function<void(sim::SimPcsc&)> script;
    std::size_t transmits;
    std::vector<std::chrono::milliseconds> sleeps;
    std::string outcome;  // the status word, or the error text
  };
  const std::vector<Case> cases = {
      {"status word other than 90 00 is an answer", [](sim::SimPcsc&) {}, 1, {},
       "6D00"},  // the fob does not know INS B0 under CLA 80
      {"one-byte replies three times", [](sim::SimPcsc& s) { s.short_responses(1, 3); }, 3, {100ms, 100ms},
       "transport I/O error: invalid response: response shorter than 2 bytes"},
      {"empty reply then success", [](sim::SimPcsc& s) { s.short_responses(0, 1); }, 2, {100ms}, "6D00"},
      {"PC/SC failure twice then success",
       [](sim::SimPcsc& s) { s.fail_next(SimCall::kTransmit, pcsc::kCommError, 2); }, 3, {100ms, 100ms}, "6D00"},
      {"card gone", [](sim::SimPcsc& s) { s.remove_card_at_transmit(1); }, 3, {100ms, 100ms},
       "transport I/O error: SCardTransmit failed: 0x80100069"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator for each case keeps one case's faults and counts out of the next. It must be
    // in place before connected(), which connects through this member.
    sim = std::make_shared<sim::SimPcsc>();
    sim->add_reader(kPicc);
    CardSession session = connected();
    c.script(*sim);
    const auto response = session.transmit({0x80, 0xB0, 0x00, 0x00, {}, 0});
    // The status word or the error text goes into one string, so a single table column covers both
    // outcomes.
    EXPECT_EQ(response ? response->status.compact() : response.error().text(), c.outcome);
    EXPECT_EQ(sim->calls(SimCall::kTransmit), c.transmits);
    EXPECT_EQ(sim->sleeps(), c.sleeps);
    if (c.transmits > 1) {
      const auto sent = sim->commands();
      for (const auto& command : sent) EXPECT_EQ(command, sent.front()) << "same bytes on every attempt";
    }
  }
}

// The size check comes before the first attempt: zero transmits show that an encoding error is
// neither sent nor retried.
TEST_F(CardSessionTest, OversizedCommandIsRefusedBeforeAnythingIsSent) {
  CardSession session = connected();
  const auto response = session.transmit({0x80, 0xE2, 0x00, 0x00, Bytes(65536, 0), std::nullopt});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text(), "transport I/O error: data field too large (65536 bytes)");
  EXPECT_EQ(sim->calls(SimCall::kTransmit), 0u);
}

TEST_F(CardSessionTest, LargestResponseFitsAndALargerOneFails) {
  CardSession session = connected();
  // kMaxResponse counts the whole reply including its two status bytes, hence the minus 2 for the
  // data.
  sim->oversize_responses(pcsc::kMaxResponse);
  const auto largest = session.transmit(kGetUid);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->data.size(), pcsc::kMaxResponse - 2);

  // The count of 3 covers every attempt transmit makes; with fewer, a later attempt could succeed
  // and hide the failure.
  sim->oversize_responses(pcsc::kMaxResponse + 1, 3);
  const auto larger = session.transmit(kGetUid);
  ASSERT_FALSE(larger.has_value());
  EXPECT_EQ(larger.error().kind, TransportError::Kind::Io);
}

// Attempts at 0, 200 and 400 ms meet the holder and the one at 600 ms succeeds, giving four
// connect calls and three pauses.
TEST_F(CardSessionTest, ConnectWaitsOutAnExclusiveHolder) {
  place();
  sim->connect_busy_until(600ms);  // another process holds the card for 600 ms
  const auto session = CardSession::connect(sim, kPicc);
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ(sim->calls(SimCall::kConnect), 4u);
  EXPECT_EQ(sim->sleeps(), (std::vector<std::chrono::milliseconds>{200ms, 200ms, 200ms}));
}

TEST_F(CardSessionTest, ConnectFailuresCarryTheirTextsAndReleaseTheContext) {
  place();
  // Five sharing violations use up the whole connect budget, so the violation itself becomes the
  // reported error.
  sim->connect_busy(5);
  const auto busy = CardSession::connect(sim, kPicc);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().text(), "PC/SC service error: connect: 0x8010000B");
  EXPECT_EQ(sim->calls(SimCall::kConnect), 5u);
  EXPECT_EQ(sim->sleeps().size(), 5u);  // the fifth violation is followed by a pause too

  // The explicit length 6 keeps the NUL and the x inside the string; without it the name would end
  // at PICC and be valid.
  const auto inner_nul = CardSession::connect(sim, std::string("PICC\0x", 6));
  ASSERT_FALSE(inner_nul.has_value());
  EXPECT_EQ(inner_nul.error().text(), "PC/SC service error: invalid reader name");

  sim->fail_next(SimCall::kEstablishContext, pcsc::kNoService);
  const auto no_service = CardSession::connect(sim, kPicc);
  ASSERT_FALSE(no_service.has_value());
  EXPECT_EQ(no_service.error().text(), "PC/SC service error: establish context: 0x8010001D");
  // Covers all three failures above: a context opened before a failed connect has been released
  // too.
  EXPECT_EQ(sim->unreleased_contexts(), 0u);
}

// Three attempts give three 200 ms pauses with a 50 ms pause in each of the two gaps, and the text
// returned is that of a plain connect failure.
TEST_F(CardSessionTest, ConnectWithRetryPausesBetweenAttemptsAndKeepsTheLastText) {
  const auto failed = CardSession::connect_with_retry(sim, "Unplugged PICC", 3);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "PC/SC service error: connect: 0x80100009");
  EXPECT_EQ(sim->sleeps(), (std::vector<std::chrono::milliseconds>{200ms, 50ms, 200ms, 50ms, 200ms}));

  sim->clear_history();
  // The card arrives 100 ms from now, during the pause after the first failed attempt, so the
  // second connect call finds it.
  sim->schedule(sim->now() + 100ms, [](sim::SimPcsc& s) {
    s.insert_card(kPicc, std::make_shared<vfob::VirtualFob>());
  });
  const auto later = CardSession::connect_with_retry(sim, kPicc, 3);
  EXPECT_TRUE(later.has_value());
  EXPECT_EQ(sim->calls(SimCall::kConnect), 2u);
}

// A card that refuses the UID pseudo-APDU.
class RefusingCard final : public vfob::Card {
 public:
  std::vector<std::uint8_t> atr() const override { return {0x3B, 0x00}; }
  void power_on() override {}
  void power_off() override {}
  void reset() override {}
  // A bare status word is a complete reply, so read_uid reports Rejected here and not an I/O
  // error.
  std::vector<std::uint8_t> transmit(std::span<const std::uint8_t>) override { return {0x6A, 0x81}; }
};

TEST_F(CardSessionTest, UidAtrAndResetFailures) {
  sim->insert_card(kPicc, std::make_shared<RefusingCard>());
  auto session = CardSession::connect(sim, kPicc);
  ASSERT_TRUE(session.has_value());
  const auto uid = session->read_uid();
  ASSERT_FALSE(uid.has_value());
  EXPECT_EQ(uid.error().kind, TransportError::Kind::Rejected);
  EXPECT_EQ(uid.error().text(), "applet rejected command: UID read failed: 6A81");

  // Reading the ATR takes a length query and then a data query. An insufficient-buffer result from
  // the first is tolerated, while other codes end the read with a text naming the step.
  sim->fail_get_attrib(sim::AttribStep::kLength, pcsc::kInsufficientBuffer);  // still fine
  EXPECT_EQ(session->read_atr(), (Bytes{0x3B, 0x00}));
  sim->fail_get_attrib(sim::AttribStep::kLength, pcsc::kInvalidHandle);
  EXPECT_EQ(session->read_atr().error(), "get attr len failed");
  sim->fail_get_attrib(sim::AttribStep::kData, pcsc::kInvalidHandle);
  EXPECT_EQ(session->read_atr().error(), "get attr failed");

  // A failed reset is reported with the name of the PC/SC call and its code, as transmit failures
  // are.
  sim->fail_next(SimCall::kReconnect, pcsc::kRemovedCard);
  const auto reset = session->cold_reset();
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().text(), "transport I/O error: SCardReconnect(RESET) failed: 0x80100069");
}

TEST_F(CardSessionTest, ProtocolFollowsWhatConnectAndResetReport) {
  EXPECT_EQ(protocol_from_pcsc(pcsc::kProtocolRaw), Protocol::Raw);
  EXPECT_EQ(protocol_from_pcsc(pcsc::kProtocolT1), Protocol::T1);
  EXPECT_EQ(protocol_from_pcsc(pcsc::kProtocolT0), Protocol::T0);
  // A value that matches no protocol constant falls back to T0.
  EXPECT_EQ(protocol_from_pcsc(0), Protocol::T0);

  // This reader reports the raw protocol, so the session must take its protocol from the connect
  // result and not assume T1.
  sim->add_reader("Raw PICC", pcsc::kProtocolRaw);
  sim->insert_card("Raw PICC", fob);
  auto session = CardSession::connect(sim, "Raw PICC");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->protocol(), Protocol::Raw);
  EXPECT_TRUE(session->read_uid().has_value());  // the raw send PCI reaches the card
}

}  // namespace
}  // namespace vx::transport
