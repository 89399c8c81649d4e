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
#include "vx/testing/scp03_vectors.hpp"

namespace vfob::test {
namespace {

using testing_host::TestHost;
namespace real_card = ::scp03_vectors::real_card;
namespace level03 = ::scp03_vectors::level03;

// The text must decode to at most 16 bytes, since the copy takes its length from the input; a
// shorter text leaves zeros at the end.
Aes128Key key(std::string_view text) {
  Aes128Key out{};
  const Bytes bytes = hex(text);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Takes the first 8 bytes, so the text must decode to at least that many.
std::array<std::uint8_t, 8> eight(std::string_view text) {
  std::array<std::uint8_t, 8> out{};
  const Bytes bytes = hex(text);
  std::copy_n(bytes.begin(), out.size(), out.begin());
  return out;
}

// A vector's hex as this card's answers are written: upper case.
std::string upper(std::string_view text) { return to_hex(hex(text)); }

// ---- A published exchange with a real card, replayed against the virtual one.

struct TraceStep {
  std::string command;
  std::string plain;   // the command the host wrapped (empty for the two opening commands)
  std::string answer;  // what this card answers
};

// Seven steps, built on first use: 0 and 1 open the session, and step i from 2 on is kWrapped[i -
// 2], so step 5 is kWrapped[3]. The tests address steps by these numbers.
const std::vector<TraceStep>& trace() {
  // What this card answers the host's wrapped commands, in the trace's order.
  static const char* const answers[] = {"6D00", "6A86" /* GET STATUS: P1 80 P2 00 only */,
                                        "6A88", "6A86", "6A86"};
  static const std::vector<TraceStep> steps = [] {
    std::vector<TraceStep> out{
        {upper(real_card::kInitializeUpdate), "",
         upper(real_card::kInitializeUpdateResponse) + "9000"},
        {upper(real_card::kExternalAuthenticate), "", "9000"},
    };
    // Keeps one expected answer for each wrapped command: a vector added without its answer stops
    // the build instead of shifting the pairs.
    static_assert(std::size(real_card::kWrapped) == std::size(answers));
    for (std::size_t i = 0; i < std::size(answers); ++i) {
      out.push_back({upper(real_card::kWrapped[i].wrapped), upper(real_card::kWrapped[i].plain), answers[i]});
    }
    return out;
  }();
  return steps;
}

// Gives the virtual card the real card's keys, key version, challenge and counter. The recorded
// cryptograms and MACs depend on the keys and challenges, so they only match when these are fixed.
FobConfig trace_config() {
  CardManagerConfig card_manager;
  card_manager.keys.enc = key(real_card::kEnc);
  card_manager.keys.mac = key(real_card::kMac);
  card_manager.key_version = real_card::kKeyVersion;
  card_manager.card_challenge = eight(real_card::kCardChallenge);
  card_manager.diversification_data = {};
  card_manager.sequence_counter =
      static_cast<std::uint32_t>(std::stoul(std::string(real_card::kSequenceCounter), nullptr, 16));
  FobConfig config;
  config.card_manager = card_manager;
  return config;
}

class TraceTest : public testing::Test {
 protected:
  std::shared_ptr<VirtualFob> fob = powered(make_fob(FobSetup::kDefault, trace_config()));

  // Replays steps [0, count) and checks each answer.
  void replay(std::size_t count) {
    // A failed ASSERT leaves only this function, not the test that called it, so the first wrong
    // step ends the replay while the caller's later checks still run.
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(send(*fob, trace()[i].command), trace()[i].answer) << "step " << i;
    }
  }
};

// The five wrapped commands are answered with errors such as 6D00 and 6A88, yet the session is
// still open at the end: a command refused after its MAC was accepted does not close the channel.
TEST_F(TraceTest, CardAnswersTheWholeTrace) {
  replay(trace().size());
  const auto state = fob->card_manager_state().value();
  EXPECT_TRUE(state.secure_session_open);
  EXPECT_EQ(state.security_level, 0x11);
  EXPECT_EQ(state.sequence_counter, 3u);
}

// No fob takes part here. The helper's output is compared with recorded bytes, so a mistake shared
// by the helper and the virtual card cannot hide. The loop must keep the trace's order, because
// each MAC depends on the one before.
TEST_F(TraceTest, TestHostWrapsExactlyAsTheTrace) {
  TestHost host(trace_config().card_manager->keys, eight(real_card::kHostChallenge));
  EXPECT_EQ(to_hex(host.initialize_update(real_card::kKeyVersion)), trace()[0].command);
  ASSERT_TRUE(host.accept(hex(trace()[0].answer)));
  EXPECT_EQ(to_hex(host.external_authenticate(real_card::kSecurityLevel)), trace()[1].command);
  for (std::size_t i = 2; i < trace().size(); ++i) {
    EXPECT_EQ(to_hex(host.wrap(hex(trace()[i].plain))), trace()[i].command) << "step " << i;
  }
}

// One byte of step 5 changed: whatever the MAC covers ends the session.
class TamperTest : public TraceTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(TamperTest, EndsTheSession) {
  // Runs steps 0 to 4, which leaves the card's MAC chain exactly where step 5 expects it;
  // otherwise step 5 would fail even without the change.
  replay(5);
  Bytes tampered = hex(trace()[5].command);
  // Step 5 has its header and Lc at 0 to 4, data at 5 to 14 and the MAC at 15 to 22. The tested
  // positions all lie before Le, which the MAC does not cover.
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
  // If Le were part of the MAC input, the answer would be 6982 instead of the trace's own answer.
  EXPECT_EQ(send(*fob, command), trace()[2].answer);
  EXPECT_TRUE(fob->secure_session_open());
}

// ---- EXTERNAL AUTHENTICATE.

// The challenges of the level 03 vectors (host 01..08).
const std::array<std::uint8_t, 8> kHostChallenge = eight(level03::kHostChallenge);
const std::array<std::uint8_t, 8> kCardChallenge = eight(level03::kCardChallenge);

// Only the card challenge is set; everything else keeps its default, so the keys still match
// development_keys(). With both challenges fixed the session keys are the same on every run, which
// the precomputed level 03 commands need.
FobConfig fixed_challenge_config() {
  FobConfig config;
  config.card_manager.emplace().card_challenge = kCardChallenge;
  return config;
}

// A powered default fob and a host with the development keys, INITIALIZE UPDATE done.
struct OpenedFob {
  // The host challenge is fixed as well, so fob and host derive the same session keys each time a
  // session is opened.
  std::shared_ptr<VirtualFob> fob = powered(make_fob(FobSetup::kDefault, fixed_challenge_config()));
  TestHost host{development_keys(), kHostChallenge};

  void initialize() {
    const Bytes answer = fob->transmit(host.initialize_update());
    ASSERT_TRUE(host.accept(answer)) << to_hex(answer);
  }
  // May be called again on the same fob: accept derives the keys anew and external_authenticate
  // restarts the MAC chain.
  void open(std::uint8_t level) {
    initialize();
    ASSERT_EQ(send(*fob, host.external_authenticate(level)), "9000");
  }
};

struct AuthCase {
  std::string name;
  // Called after INITIALIZE UPDATE, so that the host can build the command from the session keys
  // it has just derived.
  std::function<Bytes(TestHost&)> command;
  std::string answer;
  // An int, because level 00 is a real session and must differ from having none.
  int level = -1;  // open at this level afterwards; -1: no session
  bool initialize = true;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class ExternalAuthenticateTest : public testing::TestWithParam<AuthCase> {};

// Checks the answer and also the state left behind. A refusal clears the pending authentication
// just as a success does, so each INITIALIZE UPDATE is good for one attempt.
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

// Works on a copy, and at() throws when the position is outside the command.
Bytes with_byte(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes.at(at) = value;
  return bytes;
}

// The status word tells which check refused the command. In p2_not_00 the changed header also
// makes the MAC wrong, yet the answer is 6A86, so the parameters are checked before the MAC. Rows
// that name no level expect no session.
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
                   // The plain command has no Le, so wrap adds none and the last byte belongs to
                   // the MAC.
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
  // Three refusals: an unknown key version, a challenge of 4 bytes instead of 8, and P2 01. None
  // of them may leave an authentication pending.
  EXPECT_EQ(send(*fob, host.initialize_update(0x31)), "6A88");
  EXPECT_EQ(send(*fob, "8050300004010203040000"), "6700");
  EXPECT_EQ(send(*fob, "8050300108010203040506070800"), "6A86");
  EXPECT_FALSE(fob->card_manager_state()->authentication_pending);

  // Version 00 lets the card choose its key: the answer reports 30 just as it does when 30 is
  // asked for.
  for (const std::uint8_t version : {std::uint8_t{0x30}, std::uint8_t{0x00}}) {
    const Bytes answer = fob->transmit(host.initialize_update(version));
    ASSERT_EQ(answer.size(), 34u) << to_hex(answer);
    // Ten zero bytes of diversification data, then the key information 30 03 70, which starts with
    // the key version.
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
    // The counter is the last 3 data bytes, at 13 + 8 + 8 = 29. When the answer has another size,
    // it is returned whole so that a failed comparison shows the status word.
    return answer.size() == 34 ? to_hex(std::span(answer).subspan(29, 3)) : to_hex(answer);
  };
  EXPECT_EQ(counter_after(), "000001");
  EXPECT_EQ(counter_after(), "000002");
  EXPECT_EQ(send(*fob, host.initialize_update(0x7F)), "6A88");  // refused: not counted
  fob->power_off();
  fob->power_on();
  EXPECT_EQ(counter_after(), "000003");

  FobConfig top;
  // The largest value that fits in 3 bytes. The card goes on answering with it and does not wrap
  // to 000000.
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
  // The second INITIALIZE UPDATE replaces the first, so the host must derive its keys from the
  // newer challenge for the authentication to succeed.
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
    // At level 03 a plain command is answered 00 03 90 00 and a wrapped one 01 03 90 00, so a test
    // can tell the state of the session from the security of the single command.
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
    // The application is selected before the session opens, because a SELECT would end the
    // session; it stays selected through the handshake.
    ASSERT_EQ(send(*fob, "00A4040006F076666F620200"), "6F009000");
    auto host = open_session(*fob, level);
    ASSERT_TRUE(host);
    const std::string level_hex = to_hex(std::vector<std::uint8_t>{level});
    EXPECT_EQ(send(*fob, "80100000"), "00" + level_hex + "9000");
    EXPECT_EQ(status_of(send(*fob, kGetPlatform)), "9000");
    EXPECT_TRUE(fob->secure_session_open());
    // The plain commands left the MAC chain alone.
    EXPECT_EQ(send(*fob, host->wrap(hex("80100000"))), "01" + level_hex + "9000");
    // The class byte alone announces secure messaging. With no room for a MAC the command counts
    // as a failed one and closes the session.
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
  // Lc 0A covers two data bytes and eight that stand where a MAC would. Level 00 agreed on no MAC,
  // so the command is refused and the session ends.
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
  // The SELECT is itself wrapped and answered 90 00: it is carried out first, and the session ends
  // as its effect and not through an error.
  EXPECT_EQ(status_of(send(*opened.fob, opened.host.wrap(hex("00A4040000")))), "9000");
  EXPECT_FALSE(opened.fob->secure_session_open());

  opened.open(0x01);  // a plain INITIALIZE UPDATE starts over instead of failing the MAC
  EXPECT_EQ(opened.fob->transmit(opened.host.initialize_update()).size(), 34u);
  EXPECT_TRUE(opened.fob->card_manager_state()->authentication_pending);
  EXPECT_EQ(status_of(send(*opened.fob, kGetPlatform)), "9000");  // abandons the pending one
  // The answer is 6985 and not 6982: the card refuses because nothing is pending any more, before
  // the cryptogram matters.
  EXPECT_EQ(send(*opened.fob, opened.host.external_authenticate(0x01)), "6985");
}

// Level 03 (C-MAC and C-DECRYPTION) with an application that echoes CLA, INS and the data it
// gets. The wrapped commands are the level 03 vectors, computed apart from this code; the
// counter goes up only for commands with data (1, none, 2, 3).
class EchoApplication final : public Application {
 public:
  std::vector<std::uint8_t> aid() const override { return {0xF0, 0x76, 0x66, 0x6F, 0x62, 0x01}; }
  std::vector<std::uint8_t> fci() const override { return {0x6F, 0x00}; }
  std::optional<ResponseApdu> process(const CommandApdu& command,
                                      const CardManagerState&) override {
    // The echoed CLA shows that the application gets the command unwrapped, with 80 in place of
    // the secure messaging class.
    std::vector<std::uint8_t> echo{command.cla, command.ins};
    echo.insert(echo.end(), command.data.begin(), command.data.end());
    return ResponseApdu{echo, 0x9000};
  }
};

TEST(SecureSessionTest, DecryptsCommandDataAtLevel03) {
  auto fob = powered(make_fob(FobSetup::kDefault, fixed_challenge_config()));
  fob->install_application(std::make_unique<EchoApplication>());
  // Selected first for the same reason as above: a SELECT after the handshake would end the
  // session that the vectors need.
  ASSERT_EQ(send(*fob, "00A4040006F076666F620100"), "6F009000");
  const std::string init = send(*fob, level03::kInitializeUpdate);
  // The cryptogram starts at byte 21 and has 8 bytes, which makes 42 and 16 in hex digits. A
  // mismatch here means the keys or challenges differ from the vectors', and every later command
  // would fail too.
  ASSERT_EQ(init.substr(42, 16), upper(level03::kCardCryptogram));  // the card cryptogram
  ASSERT_EQ(send(*fob, level03::kExternalAuthenticate), "9000");

  // Plain: 80 10 00 00 05 0102030405 00.
  EXPECT_EQ(send(*fob, level03::kWrapped[0].wrapped), "801001020304059000");
  // Plain: 80 12 00 00, no data: the counter stays.
  EXPECT_EQ(send(*fob, level03::kWrapped[1].wrapped), "80129000");
  // Plain: 80 10 00 00 10 000102..0F: a whole block of padding follows.
  EXPECT_EQ(send(*fob, level03::kWrapped[2].wrapped), "8010000102030405060708090A0B0C0D0E0F9000");
  // Valid MAC, but the plaintext (13 x 41, 3 x 00) has no 80 marker: refused, session over.
  EXPECT_EQ(send(*fob, level03::kBadPadding), "6982");
  // Bad padding ends the session just as a bad MAC does, and with the same status word.
  EXPECT_FALSE(fob->secure_session_open());
}

}  // namespace
}  // namespace vfob::test
