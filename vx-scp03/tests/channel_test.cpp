#include "vx/scp03/channel.hpp"

#include <deque>

#include "test_util.hpp"
#include "vx/scp03/commands.hpp"

namespace vx::scp03 {
namespace {

using testing::bytes;
using testing::command;
using testing::encoded;
using transport::ResponseApdu;
using transport::TransportError;

// Published trace of a real card (keys 00..0f / 10..1f, key version 30).
const Bytes kEnc = bytes("000102030405060708090a0b0c0d0e0f");
const Bytes kMac = bytes("101112131415161718191a1b1c1d1e1f");
const char* kHostChallenge = "b13e5f938fc108c4";
const char* kInitUpdateData = "000000000000000000003003703eb51047495b249f66c484c1d2ef1948000002";

ChallengeSource fixed_challenge(const char* hex_text) {
  return [hex_text]() -> std::expected<Challenge, ScpError> {
    Challenge out{};
    const Bytes raw = bytes(hex_text);
    std::copy(raw.begin(), raw.end(), out.begin());
    return out;
  };
}

// Records what is sent and answers from a script.
struct ScriptedCard {
  std::deque<std::expected<ResponseApdu, TransportError>> answers;
  std::vector<std::string> sent;
  transport::Exchange exchange() {
    return [this](const transport::CommandApdu& c) -> std::expected<ResponseApdu, TransportError> {
      sent.push_back(encoded(c));
      if (answers.empty()) return ResponseApdu{{}, transport::classify(0x90, 0x00)};
      auto next = std::move(answers.front());
      answers.pop_front();
      return next;
    };
  }
  void answer(std::string_view data, std::uint8_t sw1 = 0x90, std::uint8_t sw2 = 0x00) {
    answers.push_back(ResponseApdu{bytes(data), transport::classify(sw1, sw2)});
  }
};

TEST(SecureChannel, ReplaysThePublishedCardTrace) {
  ScriptedCard card;
  card.answer(kInitUpdateData);
  card.answer("");
  auto channel = open(card.exchange(), 0x30, kEnc, kMac, 0x11, fixed_challenge(kHostChallenge));
  ASSERT_TRUE(channel.has_value()) << channel.error().text();
  ASSERT_EQ(card.sent.size(), 2u);
  EXPECT_EQ(card.sent[0], "8050300008b13e5f938fc108c400");
  EXPECT_EQ(card.sent[1], "84821100107d5f5826a993ebc89eea24957fa0b3ce");
  EXPECT_EQ(channel->key_version(), 0x30);
  EXPECT_EQ(hex::encode(channel->sequence_counter()), "000002");

  const std::pair<const char*, const char*> trace[] = {
      {"80E2910006BF3E035C015A00", "84e291000ebf3e035c015a558d036518a2829700"},
      {"80F22002", "84f220020863a63f8959827fb2"},
      {"80ca006600", "84ca006608a0c6a4a74166f7ce00"},
      {"80F220020a4f0212345c054f9f70c5", "84f22002124f0212345c054f9f70c52249b50272656536"},
      {"80f28002024f0000", "84f280020a4f00e91443f6dce6b8ed00"},
  };
  for (const auto& [plain, wrapped] : trace) {
    const auto result = channel->wrap(command(plain));
    ASSERT_TRUE(result.has_value()) << plain;
    EXPECT_EQ(encoded(*result), wrapped) << plain;
  }
}

TEST(SecureChannel, CardCryptogramMismatchWipesAndLeavesTheStateAlone) {
  const auto parsed = parse_initialize_update(bytes(kInitUpdateData)).value();
  Challenge host{};
  const Bytes raw = bytes(kHostChallenge);
  std::copy(raw.begin(), raw.end(), host.begin());

  SecureChannel channel;
  Cryptogram wrong = parsed.card_cryptogram;
  wrong.back() ^= 0x01;  // differs in its last byte only
  const auto failed = channel.begin_session(kEnc, kMac, host, parsed.card_challenge, wrong, 0x01);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "card cryptogram verification failed");
  EXPECT_FALSE(channel.established());

  // A state holding a session keeps it through a failed attempt.
  ASSERT_TRUE(channel.begin_session(kEnc, kMac, host, parsed.card_challenge, parsed.card_cryptogram, 0x01));
  const auto before = hex::encode(channel.session()->session_mac.view());
  EXPECT_FALSE(channel.begin_session(kEnc, kMac, host, parsed.card_challenge, wrong, 0x01).has_value());
  ASSERT_TRUE(channel.established());
  EXPECT_EQ(hex::encode(channel.session()->session_mac.view()), before);
}

class OpenChannel : public ::testing::Test {
 protected:
  SecureChannel opened(std::uint8_t level) {
    ScriptedCard card;
    card.answer(kInitUpdateData);
    card.answer("");
    auto channel = open(card.exchange(), 0x30, kEnc, kMac, level, fixed_challenge(kHostChallenge));
    EXPECT_TRUE(channel.has_value());
    return std::move(*channel);
  }
};

TEST_F(OpenChannel, SizeLimitIs247DataBytes) {
  SecureChannel channel = opened(0x01);
  const auto fits = channel.wrap({0x80, 0xE2, 0x00, 0x00, Bytes(247, 0xAA), std::nullopt});
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(transport::encode(*fits)->at(4), 0xFF);
  const auto too_large = channel.wrap({0x80, 0xE2, 0x00, 0x00, Bytes(248, 0xAA), std::nullopt});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().text(), "command data too large for short APDU (248 bytes)");
}

TEST_F(OpenChannel, MacChainsFromEachCommandToTheNext) {
  SecureChannel a = opened(0x01);
  SecureChannel b = opened(0x01);
  const transport::CommandApdu store{0x80, 0xE2, 0x00, 0x00, Bytes(245, 0x11), std::nullopt};
  const auto first = a.wrap(store);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(encoded(*first).substr(0, 10), "84e20000fd");
  // The same command wrapped second carries a different MAC: the chaining value moved on.
  ASSERT_TRUE(b.wrap(get_status_isd()).has_value());
  const auto second = b.wrap(store);
  EXPECT_NE(encoded(*first), encoded(*second));
}

TEST_F(OpenChannel, LevelZeroLeavesCommandsUnchanged) {
  SecureChannel channel = opened(0x00);
  for (const auto& c : {delete_applet(), install_applet(), get_status_isd()}) {
    const auto wrapped = channel.wrap(c);
    ASSERT_TRUE(wrapped.has_value());
    EXPECT_EQ(encoded(*wrapped), encoded(c));
  }
}

TEST_F(OpenChannel, LevelThreeEncryptsCommandsWithDataOnly) {
  SecureChannel channel = opened(0x03);
  const auto no_data = channel.wrap(command("80F22002"));
  ASSERT_TRUE(no_data.has_value());
  EXPECT_EQ(channel.session()->enc_counter, 0u);
  EXPECT_EQ(no_data->data.size(), 8u);

  const auto with_data = channel.wrap(command("80e20000050102030405"));
  ASSERT_TRUE(with_data.has_value());
  EXPECT_EQ(channel.session()->enc_counter, 1u);
  EXPECT_EQ(with_data->data.size(), 24u);  // 16 bytes of ciphertext + 8 of MAC: Lc 18
  EXPECT_EQ(encoded(*with_data).substr(0, 10), "84e2000018");
  EXPECT_NE(hex::encode(ByteView(with_data->data.data(), 5)), "0102030405");
}

TEST_F(OpenChannel, WrapAfterCloseIsRefused) {
  SecureChannel channel = opened(0x01);
  channel.close();
  EXPECT_FALSE(channel.established());
  const auto wrapped = channel.wrap(get_status_isd());
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().text(), "SCP03 channel not established");
  SecureChannel moved_from = opened(0x01);
  SecureChannel target = std::move(moved_from);
  EXPECT_FALSE(moved_from.established());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(target.established());
}

TEST(InitializeUpdate, LengthRules) {
  const std::string full = kInitUpdateData;
  const auto short28 = parse_initialize_update(bytes(full.substr(0, 56)));
  ASSERT_FALSE(short28.has_value());
  EXPECT_EQ(short28.error(), "response too short: 28 bytes");
  const auto len29 = parse_initialize_update(bytes(full.substr(0, 58)));
  ASSERT_TRUE(len29.has_value());
  EXPECT_EQ(hex::encode(len29->sequence_counter), "000000");
  EXPECT_EQ(len29->key_version, 0x30);
  EXPECT_EQ(hex::encode(len29->card_cryptogram), "66c484c1d2ef1948");
  EXPECT_EQ(hex::encode(parse_initialize_update(bytes(full))->sequence_counter), "000002");
}

TEST(OpenErrors, EachFailureHasItsText) {
  struct Case {
    const char* name;
    std::function<void(ScriptedCard&)> script;
    std::string text;
  };
  const std::string shortened = std::string(kInitUpdateData).substr(0, 56);
  const std::vector<Case> cases = {
      {"rejected INITIALIZE UPDATE", [](ScriptedCard& c) { c.answer("", 0x6A, 0x88); },
       "card rejected (INITIALIZE UPDATE): SW 6A88"},
      {"short response", [&](ScriptedCard& c) { c.answer(shortened); },
       "malformed INITIALIZE UPDATE response: malformed initialize-update response: response too short: 28 bytes"},
      {"wrong keys", [](ScriptedCard& c) { c.answer("000000000000000000003003703eb51047495b249f66c484c1d2ef1949000002"); },
       "scp03: card cryptogram verification failed"},
      {"rejected EXTERNAL AUTHENTICATE", [](ScriptedCard& c) { c.answer(kInitUpdateData); c.answer("", 0x69, 0x82); },
       "card rejected (EXTERNAL AUTHENTICATE): SW 6982"},
      {"card lost", [](ScriptedCard& c) { c.answers.push_back(std::unexpected(TransportError::io("SCardTransmit failed: 0x80100069"))); },
       "transport: transport I/O error: SCardTransmit failed: 0x80100069"},
  };
  for (const auto& c : cases) {
    ScriptedCard card;
    c.script(card);
    const auto channel = open(card.exchange(), 0x30, kEnc, kMac, 0x01, fixed_challenge(kHostChallenge));
    ASSERT_FALSE(channel.has_value()) << c.name;
    EXPECT_EQ(channel.error().text(), c.text) << c.name;
  }
  const ChallengeSource broken = []() -> std::expected<Challenge, ScpError> {
    return std::unexpected(ScpError::entropy("OS Error: 5"));
  };
  ScriptedCard untouched;
  EXPECT_EQ(open(untouched.exchange(), 0, kEnc, kMac, 1, broken).error().text(), "entropy: OS Error: 5");
  EXPECT_TRUE(untouched.sent.empty());
}

TEST(HostChallenge, ComesFromTheRandomSource) {
  const auto a = host_challenge();
  const auto b = host_challenge();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace vx::scp03
