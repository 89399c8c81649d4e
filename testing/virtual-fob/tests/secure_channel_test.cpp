// The card manager's secure channel: a published real-card trace, host authentication,
// INITIALIZE UPDATE, the rules of an open session, and command decryption.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fob_test_support.hpp"
#include "scp03_test_host.hpp"
#include "vfob/application.hpp"
#include "vfob/card_manager_config.hpp"
#include "vfob/fob_setup.hpp"

namespace vfob::test {
namespace {

using testing_host::TestHost;

Aes128Key key(std::string_view text) {
  Aes128Key out{};
  const Bytes bytes = hex(text);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// ---- A published exchange with a real card, replayed against the virtual one.

struct TraceStep {
  std::string command;
  std::string plain;   // the command the host wrapped (empty for the two opening commands)
  std::string answer;  // what this card answers
};

const std::vector<TraceStep>& trace() {
  static const std::vector<TraceStep> steps{
      {"8050300008B13E5F938FC108C400", "",
       "000000000000000000003003703EB51047495B249F66C484C1D2EF19480000029000"},
      {"84821100107D5F5826A993EBC89EEA24957FA0B3CE", "", "9000"},
      {"84E291000EBF3E035C015A558D036518A2829700", "80E2910006BF3E035C015A00", "6D00"},
      {"84F220020863A63F8959827FB2", "80F22002", "6A86"},  // GET STATUS: P1 80 P2 00 only
      {"84CA006608A0C6A4A74166F7CE00", "80CA006600", "6A88"},
      {"84F22002124F0212345C054F9F70C52249B50272656536", "80F220020A4F0212345C054F9F70C5", "6A86"},
      {"84F280020A4F00E91443F6DCE6B8ED00", "80F28002024F0000", "6A86"},
  };
  return steps;
}

FobConfig trace_config() {
  CardManagerConfig card_manager;
  card_manager.keys.enc = key("000102030405060708090a0b0c0d0e0f");
  card_manager.keys.mac = key("101112131415161718191a1b1c1d1e1f");
  card_manager.key_version = 0x30;
  card_manager.card_challenge =
      std::array<std::uint8_t, 8>{0x3E, 0xB5, 0x10, 0x47, 0x49, 0x5B, 0x24, 0x9F};
  card_manager.diversification_data = {};
  card_manager.sequence_counter = 2;
  FobConfig config;
  config.card_manager = card_manager;
  return config;
}

class TraceTest : public testing::Test {
 protected:
  std::shared_ptr<VirtualFob> fob = powered(make_fob(FobSetup::kDefault, trace_config()));

  // Replays steps [0, count) and checks each answer.
  void replay(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(send(*fob, trace()[i].command), trace()[i].answer) << "step " << i;
    }
  }
};

TEST_F(TraceTest, CardAnswersTheWholeTrace) {
  replay(trace().size());
  const auto state = fob->card_manager_state().value();
  EXPECT_TRUE(state.secure_session_open);
  EXPECT_EQ(state.security_level, 0x11);
  EXPECT_EQ(state.sequence_counter, 3u);
}

TEST_F(TraceTest, TestHostWrapsExactlyAsTheTrace) {
  TestHost host(trace_config().card_manager->keys,
                {0xB1, 0x3E, 0x5F, 0x93, 0x8F, 0xC1, 0x08, 0xC4});
  EXPECT_EQ(to_hex(host.initialize_update(0x30)), trace()[0].command);
  ASSERT_TRUE(host.accept(hex(trace()[0].answer)));
  EXPECT_EQ(to_hex(host.external_authenticate(0x11)), trace()[1].command);
  for (std::size_t i = 2; i < trace().size(); ++i) {
    EXPECT_EQ(to_hex(host.wrap(hex(trace()[i].plain))), trace()[i].command) << "step " << i;
  }
}

// One byte of step 5 changed: whatever the MAC covers ends the session.
class TamperTest : public TraceTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(TamperTest, EndsTheSession) {
  replay(5);
  Bytes tampered = hex(trace()[5].command);
  tampered[GetParam()] ^= 0x01;
  EXPECT_EQ(send(*fob, tampered), "6982");
  EXPECT_FALSE(fob->secure_session_open());
  EXPECT_EQ(send(*fob, trace()[5].command), "6982");  // the genuine command comes too late
  EXPECT_EQ(send(*fob, trace()[6].command), "6982");
}

// P1, a data byte, the first and the last MAC byte.
INSTANTIATE_TEST_SUITE_P(Positions, TamperTest, testing::Values(2u, 6u, 15u, 22u));

TEST_F(TraceTest, LeIsNotCoveredByTheMac) {
  replay(2);
  Bytes command = hex(trace()[2].command);
  command.back() = 0x20;  // Le 00 -> 20
  EXPECT_EQ(send(*fob, command), trace()[2].answer);
  EXPECT_TRUE(fob->secure_session_open());
}

// ---- EXTERNAL AUTHENTICATE.

constexpr std::array<std::uint8_t, 8> kHostChallenge{1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<std::uint8_t, 8> kCardChallenge{0x11, 0x22, 0x33, 0x44,
                                                     0x55, 0x66, 0x77, 0x88};

FobConfig fixed_challenge_config() {
  FobConfig config;
  config.card_manager.emplace().card_challenge = kCardChallenge;
  return config;
}

// A powered default fob and a host with the development keys, INITIALIZE UPDATE done.
struct OpenedFob {
  std::shared_ptr<VirtualFob> fob = powered(make_fob(FobSetup::kDefault, fixed_challenge_config()));
  TestHost host{development_keys(), kHostChallenge};

  void initialize() {
    const Bytes answer = fob->transmit(host.initialize_update());
    ASSERT_TRUE(host.accept(answer)) << to_hex(answer);
  }
  void open(std::uint8_t level) {
    initialize();
    ASSERT_EQ(send(*fob, host.external_authenticate(level)), "9000");
  }
};

struct AuthCase {
  std::string name;
  std::function<Bytes(TestHost&)> command;
  std::string answer;
  int level = -1;  // open at this level afterwards; -1: no session
  bool initialize = true;
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class ExternalAuthenticateTest : public testing::TestWithParam<AuthCase> {};

TEST_P(ExternalAuthenticateTest, OpensOnlyForTheRightHost) {
  const AuthCase& c = GetParam();
  OpenedFob opened;
  if (c.initialize) opened.initialize();
  EXPECT_EQ(send(*opened.fob, c.command(opened.host)), c.answer);
  const auto state = opened.fob->card_manager_state().value();
  EXPECT_EQ(state.secure_session_open, c.level >= 0);
  EXPECT_FALSE(state.authentication_pending);
  if (c.level >= 0) {
    EXPECT_EQ(state.security_level, c.level);
  }
}

Bytes with_byte(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes.at(at) = value;
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExternalAuthenticateTest,
    testing::Values(
        AuthCase{"level_00", [](TestHost& h) { return h.external_authenticate(0x00); }, "9000",
                 0x00},
        AuthCase{"level_01", [](TestHost& h) { return h.external_authenticate(0x01); }, "9000",
                 0x01},
        AuthCase{"level_03", [](TestHost& h) { return h.external_authenticate(0x03); }, "9000",
                 0x03},
        AuthCase{"level_13", [](TestHost& h) { return h.external_authenticate(0x13); }, "9000",
                 0x13},
        AuthCase{"bad_host_cryptogram",
                 [](TestHost& h) { return h.external_authenticate(0x01, true); }, "6982"},
        AuthCase{"bad_mac",
                 [](TestHost& h) {
                   Bytes command = h.external_authenticate(0x01);
                   command.back() ^= 0x80;
                   return command;
                 },
                 "6982"},
        AuthCase{"plain_class",
                 [](TestHost& h) { return with_byte(h.external_authenticate(0x01), 0, 0x80); },
                 "6982"},
        AuthCase{"decryption_without_mac",
                 [](TestHost& h) { return h.external_authenticate(0x02); }, "6A86"},
        AuthCase{"response_encryption", [](TestHost& h) { return h.external_authenticate(0x33); },
                 "6A86"},
        AuthCase{"p2_not_00",
                 [](TestHost& h) { return with_byte(h.external_authenticate(0x01), 3, 0x01); },
                 "6A86"},
        AuthCase{"cryptogram_only", [](TestHost&) { return hex("84820100080102030405060708"); },
                 "6700"},
        AuthCase{"without_initialize_update",
                 [](TestHost&) { return hex("84820100100102030405060708090A0B0C0D0E0F10"); },
                 "6985", -1, false}),
    [](const auto& test) { return test.param.name; });

// ---- INITIALIZE UPDATE.

TEST(InitializeUpdateTest, KeyVersionAndLayout) {
  auto fob = powered(make_fob(FobSetup::kDefault));
  TestHost host(development_keys(), kHostChallenge);
  EXPECT_EQ(send(*fob, host.initialize_update(0x31)), "6A88");
  EXPECT_EQ(send(*fob, "8050300004010203040000"), "6700");
  EXPECT_EQ(send(*fob, "8050300108010203040506070800"), "6A86");
  EXPECT_FALSE(fob->card_manager_state()->authentication_pending);

  for (const std::uint8_t version : {std::uint8_t{0x30}, std::uint8_t{0x00}}) {
    const Bytes answer = fob->transmit(host.initialize_update(version));
    ASSERT_EQ(answer.size(), 34u) << to_hex(answer);
    EXPECT_EQ(to_hex(std::span(answer).first(13)), "00000000000000000000300370");
    EXPECT_TRUE(host.accept(answer));
    EXPECT_TRUE(fob->card_manager_state()->authentication_pending);
  }
}

TEST(InitializeUpdateTest, SequenceCounterCountsAcrossPowerCyclesAndStopsAtTheTop) {
  auto fob = powered(make_fob(FobSetup::kDefault));
  TestHost host(development_keys(), kHostChallenge);
  const auto counter_after = [&] {
    const Bytes answer = fob->transmit(host.initialize_update());
    return answer.size() == 34 ? to_hex(std::span(answer).subspan(29, 3)) : to_hex(answer);
  };
  EXPECT_EQ(counter_after(), "000001");
  EXPECT_EQ(counter_after(), "000002");
  EXPECT_EQ(send(*fob, host.initialize_update(0x7F)), "6A88");  // refused: not counted
  fob->power_off();
  fob->power_on();
  EXPECT_EQ(counter_after(), "000003");

  FobConfig top;
  top.card_manager.emplace().sequence_counter = 0xFFFFFF;
  fob = powered(make_fob(FobSetup::kDefault, top));
  EXPECT_EQ(counter_after(), "FFFFFF");
  EXPECT_EQ(counter_after(), "FFFFFF");
}

TEST(InitializeUpdateTest, RandomChallengeChangesEveryTime) {
  auto fob = powered(make_fob(FobSetup::kDefault));
  TestHost host(development_keys(), kHostChallenge);
  const Bytes first = fob->transmit(host.initialize_update());
  const Bytes second = fob->transmit(host.initialize_update());
  ASSERT_EQ(first.size(), 34u);
  ASSERT_EQ(second.size(), 34u);
  // Equal by chance once in 2^64.
  EXPECT_NE(to_hex(std::span(first).subspan(13, 8)), to_hex(std::span(second).subspan(13, 8)));
  EXPECT_TRUE(host.accept(second));
  EXPECT_EQ(send(*fob, host.external_authenticate(0x01)), "9000");
}

// ---- An open session.


// Answers 90 00 with what the application was told: command secured (01/00), session level.
class SecurityProbe final : public Application {
 public:
  std::vector<std::uint8_t> aid() const override { return {0xF0, 0x76, 0x66, 0x6F, 0x62, 0x02}; }
  std::vector<std::uint8_t> fci() const override { return {0x6F, 0x00}; }
  std::optional<ResponseApdu> process(const CommandApdu&, const CardManagerState& state) override {
    return ResponseApdu{{state.command_secured ? std::uint8_t{1} : std::uint8_t{0},
                         state.security_level},
                        0x9000};
  }
};

TEST(SecureSessionTest, MacLevelPassesPlainCommandsOnAsNotSecured) {
  for (const std::uint8_t level : {std::uint8_t{0x01}, std::uint8_t{0x03}}) {
    SCOPED_TRACE(static_cast<int>(level));
    auto fob = powered(make_fob(FobSetup::kDefault));
    fob->install_application(std::make_unique<SecurityProbe>());
    ASSERT_EQ(send(*fob, "00A4040006F076666F620200"), "6F009000");
    auto host = open_session(*fob, level);
    ASSERT_TRUE(host);
    const std::string level_hex = to_hex(std::vector<std::uint8_t>{level});
    EXPECT_EQ(send(*fob, "80100000"), "00" + level_hex + "9000");
    EXPECT_EQ(status_of(send(*fob, kGetPlatform)), "9000");
    EXPECT_TRUE(fob->secure_session_open());
    // The plain commands left the MAC chain alone.
    EXPECT_EQ(send(*fob, host->wrap(hex("80100000"))), "01" + level_hex + "9000");
    EXPECT_EQ(send(*fob, "84100000"), "6982");  // wrapped without a MAC
    EXPECT_FALSE(fob->secure_session_open());
    EXPECT_EQ(send(*fob, "80100000"), "00009000");  // no session
  }
}

TEST(SecureSessionTest, LevelZeroTakesPlainCommandsAndRefusesWrappedOnes) {
  OpenedFob opened;
  opened.open(0x00);
  EXPECT_EQ(status_of(send(*opened.fob, kGetPlatform)), "9000");
  EXPECT_TRUE(opened.fob->secure_session_open());
  EXPECT_EQ(send(*opened.fob, "84CA00FE0ADF28010203040506070800"), "6982");
  EXPECT_FALSE(opened.fob->secure_session_open());
  EXPECT_EQ(send(*opened.fob, "84CA00FE0ADF28010203040506070800"), "6982");  // nor outside
}

TEST(SecureSessionTest, WhatEndsASession) {
  OpenedFob opened;
  opened.open(0x01);
  opened.fob->reset();
  EXPECT_FALSE(opened.fob->secure_session_open());

  opened.open(0x01);
  EXPECT_EQ(status_of(send(*opened.fob, opened.host.wrap(hex("00A4040000")))), "9000");
  EXPECT_FALSE(opened.fob->secure_session_open());

  opened.open(0x01);  // a plain INITIALIZE UPDATE starts over instead of failing the MAC
  EXPECT_EQ(opened.fob->transmit(opened.host.initialize_update()).size(), 34u);
  EXPECT_TRUE(opened.fob->card_manager_state()->authentication_pending);
  EXPECT_EQ(status_of(send(*opened.fob, kGetPlatform)), "9000");  // abandons the pending one
  EXPECT_EQ(send(*opened.fob, opened.host.external_authenticate(0x01)), "6985");
}

// Level 03 (C-MAC and C-DECRYPTION) with an application that echoes CLA, INS and the data it
// gets. The wrapped commands were computed apart from this code; the counter goes up only
// for commands with data (1, none, 2, 3).
class EchoApplication final : public Application {
 public:
  std::vector<std::uint8_t> aid() const override { return {0xF0, 0x76, 0x66, 0x6F, 0x62, 0x01}; }
  std::vector<std::uint8_t> fci() const override { return {0x6F, 0x00}; }
  std::optional<ResponseApdu> process(const CommandApdu& command,
                                      const CardManagerState&) override {
    std::vector<std::uint8_t> echo{command.cla, command.ins};
    echo.insert(echo.end(), command.data.begin(), command.data.end());
    return ResponseApdu{echo, 0x9000};
  }
};

TEST(SecureSessionTest, DecryptsCommandDataAtLevel03) {
  auto fob = powered(make_fob(FobSetup::kDefault, fixed_challenge_config()));
  fob->install_application(std::make_unique<EchoApplication>());
  ASSERT_EQ(send(*fob, "00A4040006F076666F620100"), "6F009000");
  const std::string init = send(*fob, "8050000008010203040506070800");
  ASSERT_EQ(init.substr(42, 16), "BD99C6A75DD07D6A");  // the card cryptogram
  ASSERT_EQ(send(*fob, "8482030010ED965841CF9F3788A7F61AC28D4BC0DC"), "9000");

  // Plain: 80 10 00 00 05 0102030405 00.
  EXPECT_EQ(send(*fob, "8410000018F88BA93A8A78262FC43B89AE38EE68FCAEE40A7837CA7DD900"),
            "801001020304059000");
  // Plain: 80 12 00 00, no data: the counter stays.
  EXPECT_EQ(send(*fob, "8412000008E29AAC675C90B5A2"), "80129000");
  // Plain: 80 10 00 00 10 000102..0F: a whole block of padding follows.
  EXPECT_EQ(send(*fob,
                 "84100000282CC6E4381D2BBBF230BE202135297384C4DD05CBC4327F3F235EA6ACC6"
                 "11B3CC7D96FD7EFA1306C8"),
            "8010000102030405060708090A0B0C0D0E0F9000");
  // Valid MAC, but the plaintext (13 x 41, 3 x 00) has no 80 marker: refused, session over.
  EXPECT_EQ(send(*fob, "84100000187C5A1ECA3C944405C1B890D6D72E8CBF58A78DDA4FED3F1E"), "6982");
  EXPECT_FALSE(fob->secure_session_open());
}

}  // namespace
}  // namespace vfob::test
