// The sleep-mode step against the virtual fob, in both forms.
#include "vx/provision/sleep_mode.hpp"

#include <gtest/gtest.h>

#include <vfob/fob_setup.hpp>
#include <vfob/virtual_fob.hpp>
#include <vx/sim/sim_pcsc.hpp>

#include <fmt/format.h>

#include "run_fixture.hpp"
#include "vx/scp03/commands.hpp"

namespace vx::provision {
namespace {

using testing::kEnc;
using testing::kMac;
using testing::kReader;

// Runs the step in its two forms: in_channel() hands it a channel that is already open,
// with_keys() lets it authenticate by itself. place() has to come first, since both use the card
// session it creates, and both append to the same trace.
class SleepMode : public ::testing::Test {
 protected:
  std::shared_ptr<sim::SimPcsc> sim = std::make_shared<sim::SimPcsc>();
  std::shared_ptr<vfob::VirtualFob> fob;
  std::optional<transport::CardSession> card;
  ApduTrace trace;

  // The setup function changes the card manager's configuration before the fob is built from it. A
  // test that calls this more than once replaces sim first, so that the reader and card go into an
  // empty service.
  void place(const std::function<void(vfob::CardManagerConfig&)>& setup) {
    sim->add_reader(kReader);
    vfob::FobConfig config;
    config.card_manager.emplace();
    setup(*config.card_manager);
    fob = vfob::make_fob(vfob::FobSetup::kDefault, std::move(config));
    sim->insert_card(kReader, fob);
    auto connected = transport::CardSession::connect(sim, kReader);
    ASSERT_TRUE(connected.has_value());
    card.emplace(std::move(*connected));
  }

  // The SELECT and the channel opening go through the card directly and stay out of trace, which
  // therefore starts with the step's own first command.
  std::expected<SleepModeOutcome, ProvisionError> in_channel() {
    EXPECT_TRUE(card->transmit(scp03::select_aid(scp03::kAppletAidPrefix)).has_value());
    const transport::Exchange plain = [this](const transport::CommandApdu& c) { return card->transmit(c); };
    auto channel = scp03::open(plain, 0, kEnc, kMac, 1, testing::fixed_challenge());
    EXPECT_TRUE(channel.has_value());
    return configure_sleep_mode(*card, *channel, trace);
  }
  // The step gets the keys and the challenge source instead of a channel, and does the SELECT and
  // authentication itself.
  std::expected<SleepModeOutcome, ProvisionError> with_keys() {
    return configure_sleep_mode_with_keys(*card, kEnc, kMac, 0, trace, testing::fixed_challenge());
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& e : trace) {
      if (e.label) out.push_back(*e.label);
    }
    return out;
  }
};

TEST_F(SleepMode, ValuesInBothForms) {
  struct Case {
    std::uint16_t initial;
    SleepModeOutcome outcome;
  };
  // The step adds bit 0x0002 and keeps the others: 0x1234 becomes 0x1236. 0x0006 already has the
  // bit, so nothing is written and the flag is false.
  const Case cases[] = {{0x0002, {0x0002, 0x0002, false}},
                        {0x0006, {0x0006, 0x0006, false}},
                        {0x0000, {0x0000, 0x0002, true}},
                        {0x1234, {0x1234, 0x1236, true}}};
  for (const bool own_authentication : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{:04X} {}", c.initial, own_authentication ? "with keys" : "in channel"));
      sim = std::make_shared<sim::SimPcsc>();
      // The step appends to the trace, so entries from the round before would otherwise remain.
      trace.clear();
      place([&](vfob::CardManagerConfig& m) { m.sleep_value = c.initial; });
      const auto outcome = own_authentication ? with_keys() : in_channel();
      ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
      EXPECT_EQ(*outcome, c.outcome);
      // Asks the fob itself, so an outcome that only claims the new value would not pass.
      EXPECT_EQ(fob->card_manager_state()->sleep_value, c.outcome.after);
    }
  }
}

TEST_F(SleepMode, SetCommandCarriesTheValueWithTheBitAdded) {
  place([](vfob::CardManagerConfig&) {});
  ASSERT_TRUE(with_keys().has_value());
  bool found = false;
  for (const auto& e : trace) {
    // An exact match of the whole APDU also shows that this form sends the write plain, without a
    // MAC.
    if (e.direction == Direction::Tx && hex::encode(e.apdu) == "80e2880008df2b0510c8020002") found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(SleepMode, PlainRejectedThenEverythingWrapped) {
  place([](vfob::CardManagerConfig& m) { m.sleep_requires_secure_messaging = true; });
  const auto outcome = in_channel();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  EXPECT_EQ(*outcome, (SleepModeOutcome{0x0000, 0x0002, true}));
  // One plain GET is refused and repeated in secure messaging. The write and the read-back then go
  // wrapped at once, with no further plain attempt.
  EXPECT_EQ(labels(), (std::vector<std::string>{"GET DATA", "GET DATA (SM)", "STORE DATA (P1=88 P2=00) (SM)",
                                                "GET DATA (SM)"}));
}

TEST_F(SleepMode, FailuresHaveTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(vfob::CardManagerConfig&)> setup;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"write ignored", [](vfob::CardManagerConfig& m) { m.sleep_write_ignored = true; },
       "sleep-mode config step failed: verification failed: wrote 0x0002, read back 0x0000"},
      {"nine bytes", [](vfob::CardManagerConfig& m) { m.sleep_config_response = *hex::decode("fe05df2b0200000000"); },
       "sleep-mode config step failed: malformed GET CONFIG response: config response must be 7 bytes, got 9"},
      {"template", [](vfob::CardManagerConfig& m) { m.sleep_config_response = *hex::decode("fe06df2b020000"); },
       "sleep-mode config step failed: malformed GET CONFIG response: unexpected config response template FE 06"},
      {"tag", [](vfob::CardManagerConfig& m) { m.sleep_config_response = *hex::decode("fe05df2c020000"); },
       "sleep-mode config step failed: malformed GET CONFIG response: unexpected config response TLV DF2C len=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim = std::make_shared<sim::SimPcsc>();
    trace.clear();
    place(c.setup);
    const auto outcome = with_keys();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), c.text);
  }
}

TEST_F(SleepMode, PlainGetLostAtTransportLevelIsNotRetried) {
  place([](vfob::CardManagerConfig&) {});
  EXPECT_TRUE(card->transmit(scp03::select_aid(scp03::kAppletAidPrefix)).has_value());
  const transport::Exchange plain = [this](const transport::CommandApdu& c) { return card->transmit(c); };
  auto channel = scp03::open(plain, 0, kEnc, kMac, 1, testing::fixed_challenge());
  ASSERT_TRUE(channel.has_value());
  // Set after the channel is open, so the count starts here and the step's first command, the
  // plain GET, is the one lost.
  sim->remove_card_at_transmit(1);
  const auto outcome = configure_sleep_mode(*card, *channel, trace);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ProvisionError::Kind::Transport);
  // A refusal by the card leads to a wrapped retry, but a lost card does not: the trace holds the
  // one command, with neither an answer nor a second attempt.
  EXPECT_EQ(trace.size(), 1u);
}

}  // namespace
}  // namespace vx::provision
