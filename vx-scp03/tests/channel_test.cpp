/*
 * Runs the secure channel against a scripted card and compares what it sends with known vectors.
 * ScriptedCard sits behind the transport::Exchange callback: queued answers come back in order,
 * and the encoded commands collect in sent. A fixed host challenge replaces the random one, so
 * that cryptograms, session keys and MACs can be repeated. The tests cover the handshake in one
 * call and in two steps, then wrapping, closing and the error texts. Wrapping depends on order,
 * because each command's MAC feeds the next.
 */
#include "vx/scp03/channel.hpp"

#include <deque>

#include "test_util.hpp"
#include "vx/scp03/commands.hpp"
#include "vx/testing/scp03_vectors.hpp"

namespace vx::scp03 {
namespace {

using testing::bytes;
using testing::command;
using testing::encoded;
using transport::ResponseApdu;
using transport::TransportError;
namespace trace = ::scp03_vectors::real_card;
namespace level03 = ::scp03_vectors::level03;

// The static keys of the trace; the channel derives its session keys from them.
const Bytes kEnc = bytes(trace::kEnc);
const Bytes kMac = bytes(trace::kMac);

// Shorter text leaves the remaining bytes zero and longer text is cut, both silently, so a wrong
// vector would show up only later, as a failed cryptogram or comparison.
Challenge eight(std::string_view hex_text) {
  Challenge out{};
  const Bytes raw = bytes(hex_text);
  std::copy_n(raw.begin(), std::min(raw.size(), out.size()), out.begin());
  return out;
}

// The lambda keeps the string_view and not a copy, so the text must outlive the returned source.
// The trace constants do.
ChallengeSource fixed_challenge(std::string_view hex_text) {
  return [hex_text]() -> std::expected<Challenge, ScpError> { return eight(hex_text); };
}

// The first step of the published trace, as a caller that sent INITIALIZE UPDATE itself
// builds it from the host challenge and the card's answer.
PendingChannel trace_pending() {
  // value() throws if the answer does not parse, so a test cannot go on with a half-filled
  // response.
  return PendingChannel{eight(trace::kHostChallenge),
                        parse_initialize_update(bytes(trace::kInitializeUpdateResponse)).value()};
}

// The order is S-ENC, S-MAC, S-RMAC. All three have the same type, so a swap would compile and
// show only as wrong cryptograms or MACs.
SessionKeys trace_session_keys() {
  return {SecretBytes(bytes(trace::kSessionEnc)), SecretBytes(bytes(trace::kSessionMac)),
          SecretBytes(bytes(trace::kSessionRmac))};
}

// Records what is sent and answers from a script.
struct ScriptedCard {
  // Taken from the front, one for each command. An entry may also be a transport error, which
  // stands for a card that is gone.
  std::deque<std::expected<ResponseApdu, TransportError>> answers;
  std::vector<std::string> sent;
  transport::Exchange exchange() {
    // Captures this, so the card must outlive the exchange and must not be moved while it is in
    // use.
    return [this](const transport::CommandApdu& c) -> std::expected<ResponseApdu, TransportError> {
      // Recorded before the answer is chosen, so a command that is refused or lost still counts as
      // sent.
      sent.push_back(encoded(c));
      // An empty script means success: 9000 without data. Tests need to queue only the answers
      // that matter to them.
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

// Needs a channel that has wrapped nothing yet and the pairs in their recorded order, since each
// wrap moves the MAC chaining value that the next one starts from. A failed ASSERT leaves only
// this helper, not the calling test.
void expect_trace_wraps(SecureChannel& channel) {
  for (const auto& [plain, wrapped] : trace::kWrapped) {
    const auto result = channel.wrap(command(plain));
    ASSERT_TRUE(result.has_value()) << plain;
    EXPECT_EQ(encoded(*result), wrapped) << plain;
  }
}

TEST(SecureChannel, ReplaysThePublishedCardTrace) {
  ScriptedCard card;
  card.answer(trace::kInitializeUpdateResponse);
  // The answer to EXTERNAL AUTHENTICATE: no data, SW 9000.
  card.answer("");
  auto channel = open(card.exchange(), trace::kKeyVersion, kEnc, kMac, trace::kSecurityLevel,
                      fixed_challenge(trace::kHostChallenge));
  ASSERT_TRUE(channel.has_value()) << channel.error().text();
  // Must be an ASSERT, since the next lines index both entries.
  ASSERT_EQ(card.sent.size(), 2u);
  EXPECT_EQ(card.sent[0], trace::kInitializeUpdate);
  EXPECT_EQ(card.sent[1], trace::kExternalAuthenticate);
  EXPECT_EQ(channel->key_version(), 0x30);
  EXPECT_EQ(hex::encode(channel->sequence_counter()), trace::kSequenceCounter);
  const SessionKeys* keys = channel->session_keys();
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(hex::encode(keys->s_enc.view()), trace::kSessionEnc);
  EXPECT_EQ(hex::encode(keys->s_mac.view()), trace::kSessionMac);
  EXPECT_EQ(hex::encode(keys->s_rmac.view()), trace::kSessionRmac);
  expect_trace_wraps(*channel);
}

// The two steps apart, as the server-driven flow uses them: the first step's value holds
// what the card said; the second, with the static keys or with the session keys a key server
// handed over, sends the same EXTERNAL AUTHENTICATE and gives the same channel.
TEST(SecureChannel, TheTwoStepsApartReplayTheTrace) {
  ScriptedCard card;
  card.answer(trace::kInitializeUpdateResponse);
  const auto pending = initialize_update(card.exchange(), trace::kKeyVersion, fixed_challenge(trace::kHostChallenge));
  ASSERT_TRUE(pending.has_value()) << pending.error().text();
  ASSERT_EQ(card.sent, std::vector<std::string>{std::string(trace::kInitializeUpdate)});
  EXPECT_EQ(hex::encode(pending->host_challenge), trace::kHostChallenge);
  EXPECT_EQ(hex::encode(pending->response.card_challenge), trace::kCardChallenge);
  EXPECT_EQ(hex::encode(pending->response.card_cryptogram), trace::kCardCryptogram);
  EXPECT_EQ(hex::encode(pending->response.sequence_counter), trace::kSequenceCounter);
  EXPECT_TRUE(pending->response.has_sequence_counter);
  EXPECT_EQ(pending->response.key_version, 0x30);
  EXPECT_EQ(hex::encode(pending->response.diversification_data), "00000000000000000000");
  // The check needs no card: the pending value holds both challenges and the cryptogram, and S-MAC
  // is the key.
  EXPECT_TRUE(check_card_cryptogram(*pending, bytes(trace::kSessionMac)).has_value());

  struct Case {
    const char* name;
    std::function<std::expected<SecureChannel, ScpError>(const transport::Exchange&)> step;
  };
  const Case cases[] = {
      {"static keys",
       [&](const transport::Exchange& e) { return authenticate(e, *pending, kEnc, kMac, trace::kSecurityLevel); }},
      {"session keys",
       [](const transport::Exchange& e) {
         return authenticate(e, trace_pending(), trace_session_keys(), trace::kSecurityLevel);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new card with an empty script. Its default 9000 accepts EXTERNAL AUTHENTICATE, and sent
    // shows that the second step does not repeat INITIALIZE UPDATE.
    ScriptedCard second;
    auto channel = c.step(second.exchange());
    ASSERT_TRUE(channel.has_value()) << channel.error().text();
    EXPECT_EQ(second.sent, std::vector<std::string>{std::string(trace::kExternalAuthenticate)});
    EXPECT_EQ(channel->key_version(), 0x30);
    EXPECT_EQ(hex::encode(channel->sequence_counter()), trace::kSequenceCounter);
    ASSERT_NE(channel->session_keys(), nullptr);
    EXPECT_EQ(hex::encode(channel->session_keys()->s_mac.view()), trace::kSessionMac);
    expect_trace_wraps(*channel);
  }
}

// Each way the second step fails, with what was sent by then.
TEST(SecureChannel, SecondStepFailures) {
  PendingChannel wrong_cryptogram = trace_pending();
  wrong_cryptogram.response.card_cryptogram.back() ^= 0x01;  // differs in its last byte only
  // The inner lambda copies the pending value and both keys, so it can run after the table is
  // built and no case can change the input of another.
  const auto with_static = [](PendingChannel pending, Bytes k_enc, Bytes k_mac) {
    return [=](const transport::Exchange& e) { return authenticate(e, pending, k_enc, k_mac, kLevelCMac); };
  };
  // The session keys are built inside the step, when it runs. The closure itself holds only the
  // pending value, a view of the hex text and a length, which keeps it copyable as std::function
  // requires.
  const auto with_session = [](PendingChannel pending, std::string_view s_mac, std::size_t rmac_length = 16) {
    return [=](const transport::Exchange& e) {
      // S-RMAC is filler. The case rejected by the card still gets as far as sending with it, so
      // this step looks at its length and not at its value; a length of 17 fails.
      return authenticate(e, pending,
                          SessionKeys{SecretBytes(bytes(trace::kSessionEnc)), SecretBytes(bytes(s_mac)),
                                      SecretBytes(Bytes(rmac_length, 0x3F))},
                          kLevelCMac);
    };
  };
  const auto rejects_external_authenticate = [](ScriptedCard& c) { c.answer("", 0x69, 0x82); };
  const auto loses_the_card = [](ScriptedCard& c) {
    c.answers.push_back(std::unexpected(TransportError::io("SCardTransmit failed: 0x80100069")));
  };
  struct Case {
    const char* name;
    std::function<std::expected<SecureChannel, ScpError>(const transport::Exchange&)> step;
    std::function<void(ScriptedCard&)> script;
    ScpError::Kind kind;
    std::string text;
    std::size_t sent;
  };
  // The last column shows the order of the checks. Wrong key lengths and a wrong cryptogram are
  // found before EXTERNAL AUTHENTICATE goes out, so 0 commands are sent; a refusal or a lost card
  // comes after it, so 1 is.
  const std::vector<Case> cases = {
      {"static keys, wrong cryptogram", with_static(wrong_cryptogram, kEnc, kMac), {}, ScpError::Kind::Crypto,
       "scp03: card cryptogram verification failed", 0},
      {"session keys, wrong cryptogram", with_session(wrong_cryptogram, trace::kSessionMac), {}, ScpError::Kind::Crypto,
       "scp03: card cryptogram verification failed", 0},
      {"session keys, wrong S-MAC", with_session(trace_pending(), trace::kSessionRmac), {}, ScpError::Kind::Crypto,
       "scp03: card cryptogram verification failed", 0},
      {"static K-ENC of 15 bytes", with_static(trace_pending(), Bytes(15, 0), kMac), {}, ScpError::Kind::Crypto,
       "scp03: key must be 16 bytes, not 15", 0},
      {"static K-MAC of 0 bytes", with_static(trace_pending(), kEnc, {}), {}, ScpError::Kind::Crypto,
       "scp03: key must be 16 bytes, not 0", 0},
      {"session S-RMAC of 17 bytes", with_session(trace_pending(), trace::kSessionMac, 17), {},
       ScpError::Kind::Crypto, "scp03: key must be 16 bytes, not 17", 0},
      {"static keys, EXTERNAL AUTHENTICATE rejected", with_static(trace_pending(), kEnc, kMac),
       rejects_external_authenticate, ScpError::Kind::CardRejected, "card rejected (EXTERNAL AUTHENTICATE): SW 6982",
       1},
      {"session keys, EXTERNAL AUTHENTICATE rejected", with_session(trace_pending(), trace::kSessionMac),
       rejects_external_authenticate, ScpError::Kind::CardRejected, "card rejected (EXTERNAL AUTHENTICATE): SW 6982",
       1},
      {"card lost at EXTERNAL AUTHENTICATE", with_static(trace_pending(), kEnc, kMac), loses_the_card,
       ScpError::Kind::Transport, "transport: transport I/O error: SCardTransmit failed: 0x80100069", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCard card;
    // Cases written with {} hold an empty std::function, and calling that would throw. They run on
    // the card's default answer.
    if (c.script) c.script(card);
    const auto channel = c.step(card.exchange());
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(channel.error().kind, c.kind);
    EXPECT_EQ(channel.error().text(), c.text);
    EXPECT_EQ(card.sent.size(), c.sent);
  }
}

TEST(SecureChannel, CardCryptogramCheckOnItsOwn) {
  const PendingChannel pending = trace_pending();
  EXPECT_TRUE(check_card_cryptogram(pending, bytes(trace::kSessionMac)).has_value());
  PendingChannel other = pending;
  // One flipped bit is enough: the cryptogram is computed over the host challenge, so the card's
  // value no longer matches.
  other.host_challenge[0] ^= 0x80;
  const struct {
    const char* name;
    // A reference, so the PendingChannel values must outlive the table; both are locals declared
    // before it.
    const PendingChannel& pending;
    Bytes s_mac;
    ScpCryptoError error;
  } cases[] = {
      {"other host challenge", other, bytes(trace::kSessionMac), {ScpCryptoError::Kind::CardCryptogram}},
      {"static key for S-MAC", pending, kMac, {ScpCryptoError::Kind::CardCryptogram}},
      {"S-MAC of 8 bytes", pending, Bytes(8, 0), {ScpCryptoError::Kind::KeyLength, 8}},
  };
  // The 8-byte S-MAC must come back as KeyLength with the length 8, not as a mismatch, so that a
  // malformed key is not taken for a wrong card or key.
  for (const auto& c : cases) {
    const auto checked = check_card_cryptogram(c.pending, c.s_mac);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), c.error) << c.name;
  }
}

// Level 03 against the values worked out apart: the encryption counter moves only for
// commands with data. With the static keys and with the session keys derived from them.
TEST(SecureChannel, LevelThreeMatchesTheVectors) {
  const Bytes enc = bytes(level03::kEnc);
  const Bytes mac = bytes(level03::kMac);
  // Filled by hand and not parsed from an answer: the two challenges and the cryptogram are set,
  // and the other response fields keep their defaults.
  PendingChannel pending;
  pending.host_challenge = eight(level03::kHostChallenge);
  pending.response.card_challenge = eight(level03::kCardChallenge);
  pending.response.card_cryptogram = eight(level03::kCardCryptogram);
  // Reads pending by reference when called, so both challenges must be set before the first use.
  // S-MAC and S-RMAC come from the same static key and differ only through the constant.
  const auto derived = [&](ByteView key, std::uint8_t constant) {
    return derive_session_key(key, constant, pending.host_challenge, pending.response.card_challenge);
  };

  // Each pass opens its own channel, so both start with the same counter and chaining value and
  // must give identical bytes.
  for (const bool session_keys : {false, true}) {
    SCOPED_TRACE(session_keys ? "session keys" : "static keys");
    ScriptedCard card;
    auto channel = session_keys ? authenticate(card.exchange(), pending,
                                               SessionKeys{derived(enc, kConstantSessionEnc),
                                                           derived(mac, kConstantSessionMac),
                                                           derived(mac, kConstantSessionRmac)},
                                               level03::kSecurityLevel)
                                : authenticate(card.exchange(), pending, enc, mac, level03::kSecurityLevel);
    ASSERT_TRUE(channel.has_value()) << channel.error().text();
    EXPECT_EQ(card.sent, std::vector<std::string>{std::string(level03::kExternalAuthenticate)});
    // One channel wraps the whole list in order. Skipping or moving an entry would change the MACs
    // after it, and also the encryption counter if the entry has data.
    for (const auto& [plain, wrapped] : level03::kWrapped) {
      const auto result = channel->wrap(command(plain));
      ASSERT_TRUE(result.has_value()) << plain;
      EXPECT_EQ(encoded(*result), wrapped) << plain;
    }
  }
}

class OpenChannel : public ::testing::Test {
 protected:
  // Opens a channel at the given level with the trace's keys. The card is a local and is gone on
  // return, which works because wrap only builds a command and sends nothing. EXPECT is used
  // because ASSERT needs a function that returns void.
  SecureChannel opened(std::uint8_t level) {
    ScriptedCard card;
    card.answer(trace::kInitializeUpdateResponse);
    card.answer("");
    auto channel = open(card.exchange(), trace::kKeyVersion, kEnc, kMac, level, fixed_challenge(trace::kHostChallenge));
    EXPECT_TRUE(channel.has_value());
    return std::move(*channel);
  }
};

// Wrapping adds an 8-byte MAC to the data, and a short Lc can count to 255. 247 + 8 = 255 just
// fits, while 248 + 8 = 256 does not.
TEST_F(OpenChannel, SizeLimitIs247DataBytes) {
  SecureChannel channel = opened(0x01);
  const auto fits = channel.wrap({0x80, 0xE2, 0x00, 0x00, Bytes(247, 0xAA), std::nullopt});
  ASSERT_TRUE(fits.has_value());
  // Byte 4 is Lc, here 0xFF for the 255 bytes of data and MAC.
  EXPECT_EQ(transport::encode(*fits)->at(4), 0xFF);
  // The error gives the caller's 248 bytes, not the 256 that the MAC would make of them.
  const auto too_large = channel.wrap({0x80, 0xE2, 0x00, 0x00, Bytes(248, 0xAA), std::nullopt});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().text(), "command data too large for short APDU (248 bytes)");
}

TEST_F(OpenChannel, MacChainsFromEachCommandToTheNext) {
  // Both channels come from the same trace and start in the same state, so a difference can come
  // only from what each has wrapped.
  SecureChannel a = opened(0x01);
  SecureChannel b = opened(0x01);
  const transport::CommandApdu store{0x80, 0xE2, 0x00, 0x00, Bytes(245, 0x11), std::nullopt};
  const auto first = a.wrap(store);
  ASSERT_TRUE(first.has_value());
  // The wrapped header: CLA 80 becomes 84, and Lc is 245 + 8 = 253, or 0xFD.
  EXPECT_EQ(encoded(*first).substr(0, 10), "84e20000fd");
  // The same command wrapped second carries a different MAC: the chaining value moved on.
  ASSERT_TRUE(b.wrap(get_status_isd()).has_value());
  const auto second = b.wrap(store);
  EXPECT_NE(encoded(*first), encoded(*second));
}

// Without a MAC even CLA and Lc stay as they were, both for commands with data and for one
// without.
TEST_F(OpenChannel, LevelZeroLeavesCommandsUnchanged) {
  SecureChannel channel = opened(0x00);
  for (const auto& c : {delete_applet(), install_applet(), get_status_isd()}) {
    const auto wrapped = channel.wrap(c);
    ASSERT_TRUE(wrapped.has_value());
    EXPECT_EQ(encoded(*wrapped), encoded(c));
  }
}

TEST_F(OpenChannel, WrapAfterCloseIsRefused) {
  SecureChannel channel = opened(0x01);
  // Closing takes away the session keys as well as the state: session_keys() turns null, so a
  // pointer fetched earlier must not be used after this.
  channel.close();
  EXPECT_FALSE(channel.established());
  EXPECT_EQ(channel.session_keys(), nullptr);
  const auto wrapped = channel.wrap(get_status_isd());
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().text(), "SCP03 channel not established");
  // A move counts as closing the source: the keys are reachable through the target alone, and the
  // old object answers like a closed one.
  SecureChannel moved_from = opened(0x01);
  SecureChannel target = std::move(moved_from);
  EXPECT_FALSE(moved_from.established());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved_from.session_keys(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(target.established());
  EXPECT_NE(target.session_keys(), nullptr);
  // A default-constructed channel is in the same state, without keys.
  EXPECT_EQ(SecureChannel().session_keys(), nullptr);
}

// The answer has 10 bytes of diversification data, 3 of key information, 8 of card challenge and 8
// of cryptogram, 29 in all. A sequence counter of 3 more makes 32.
TEST(InitializeUpdate, LengthRules) {
  const std::string full(trace::kInitializeUpdateResponse);
  // 56 hex characters are 28 bytes, one short of a whole cryptogram.
  const auto short28 = parse_initialize_update(bytes(full.substr(0, 56)));
  ASSERT_FALSE(short28.has_value());
  EXPECT_EQ(short28.error(), "response too short: 28 bytes");
  const auto len29 = parse_initialize_update(bytes(full.substr(0, 58)));
  ASSERT_TRUE(len29.has_value());
  // A missing counter reads as zeros, so only has_sequence_counter tells it from a real counter of
  // 000000.
  EXPECT_EQ(hex::encode(len29->sequence_counter), "000000");
  EXPECT_FALSE(len29->has_sequence_counter);
  EXPECT_EQ(len29->key_version, 0x30);
  EXPECT_EQ(hex::encode(len29->card_cryptogram), trace::kCardCryptogram);
  // 31 bytes hold two of the three counter bytes. The answer is still accepted, but the partial
  // counter does not count as present.
  const auto len31 = parse_initialize_update(bytes(full.substr(0, 62)));
  ASSERT_TRUE(len31.has_value());
  EXPECT_FALSE(len31->has_sequence_counter);
  const auto len32 = parse_initialize_update(bytes(full));
  EXPECT_EQ(hex::encode(len32->sequence_counter), trace::kSequenceCounter);
  EXPECT_TRUE(len32->has_sequence_counter);
}

// The first step's failures, and the same through open.
TEST(OpenErrors, EachFailureHasItsText) {
  struct Case {
    const char* name;
    std::function<void(ScriptedCard&)> script;
    std::string text;
    bool first_step;  // the failure is initialize_update's
  };
  // The lambda in the table refers to this string, so it must stay alive until the loop is done.
  const std::string shortened = std::string(trace::kInitializeUpdateResponse).substr(0, 56);
  const std::vector<Case> cases = {
      {"rejected INITIALIZE UPDATE", [](ScriptedCard& c) { c.answer("", 0x6A, 0x88); },
       "card rejected (INITIALIZE UPDATE): SW 6A88", true},
      {"short response", [&](ScriptedCard& c) { c.answer(shortened); },
       "malformed INITIALIZE UPDATE response: malformed initialize-update response: response too short: 28 bytes",
       true},
      {"wrong keys", [](ScriptedCard& c) { c.answer("000000000000000000003003703eb51047495b249f66c484c1d2ef1949000002"); },
       "scp03: card cryptogram verification failed", false},
      {"rejected EXTERNAL AUTHENTICATE",
       [](ScriptedCard& c) {
         c.answer(trace::kInitializeUpdateResponse);
         // Queued second, so it meets EXTERNAL AUTHENTICATE; a refusal queued first would meet
         // INITIALIZE UPDATE.
         c.answer("", 0x69, 0x82);
       },
       "card rejected (EXTERNAL AUTHENTICATE): SW 6982", false},
      {"card lost", [](ScriptedCard& c) { c.answers.push_back(std::unexpected(TransportError::io("SCardTransmit failed: 0x80100069"))); },
       "transport: transport I/O error: SCardTransmit failed: 0x80100069", true},
  };
  for (const auto& c : cases) {
    ScriptedCard card;
    c.script(card);
    const auto channel = open(card.exchange(), 0x30, kEnc, kMac, 0x01, fixed_challenge(trace::kHostChallenge));
    ASSERT_FALSE(channel.has_value()) << c.name;
    EXPECT_EQ(channel.error().text(), c.text) << c.name;
    if (c.first_step) {
      // A new card, since open has used up the first one's answers. The same text from
      // initialize_update alone shows that open passes its errors on unchanged.
      ScriptedCard again;
      c.script(again);
      const auto pending = initialize_update(again.exchange(), 0x30, fixed_challenge(trace::kHostChallenge));
      ASSERT_FALSE(pending.has_value()) << c.name;
      EXPECT_EQ(pending.error().text(), c.text) << c.name;
    }
  }
  // Short keys fail after INITIALIZE UPDATE, as every key check does, and not as a mismatch.
  ScriptedCard card;
  card.answer(trace::kInitializeUpdateResponse);
  const auto short_key = open(card.exchange(), 0x30, Bytes(24, 0), kMac, 0x01, fixed_challenge(trace::kHostChallenge));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().crypto.kind, ScpCryptoError::Kind::KeyLength);
  EXPECT_EQ(short_key.error().text(), "scp03: key must be 16 bytes, not 24");
  // Only INITIALIZE UPDATE went out; the key check stopped EXTERNAL AUTHENTICATE.
  EXPECT_EQ(card.sent.size(), 1u);

  const ChallengeSource broken = []() -> std::expected<Challenge, ScpError> {
    return std::unexpected(ScpError::entropy("OS Error: 5"));
  };
  // The host challenge is drawn before anything is sent, so a failing source leaves the card
  // alone. Both calls share this card, and the last check covers them together.
  ScriptedCard untouched;
  EXPECT_EQ(open(untouched.exchange(), 0, kEnc, kMac, 1, broken).error().text(), "entropy: OS Error: 5");
  EXPECT_EQ(initialize_update(untouched.exchange(), 0, broken).error().kind, ScpError::Kind::Entropy);
  EXPECT_TRUE(untouched.sent.empty());
}

TEST(ScpCryptoError, EachKindHasItsText) {
  using Kind = ScpCryptoError::Kind;
  // TooLarge and KeyLength carry the byte count that appears in their text; the other kinds are
  // written without a number.
  const std::pair<ScpCryptoError, const char*> cases[] = {
      {{Kind::NotEstablished}, "SCP03 channel not established"},
      {{Kind::CardCryptogram}, "card cryptogram verification failed"},
      {{Kind::ResponseMac}, "response MAC verification failed"},
      {{Kind::Padding}, "invalid padding after SCP03 decryption"},
      {{Kind::TooLarge, 248}, "command data too large for short APDU (248 bytes)"},
      {{Kind::CounterOverflow}, "SCP03 encryption counter overflow"},
      {{Kind::KeyLength, 15}, "key must be 16 bytes, not 15"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

// The refused command is named in the text the operator and the journal see.
TEST(ScpError, ARefusalNamesItsCommand) {
  // The two status bytes are joined as four upper-case hex digits: 0x6A and 0x82 read "SW 6A82".
  const std::pair<ScpError, const char*> cases[] = {
      {ScpError::rejected(ChannelCommand::SelectIsd, 0x6A, 0x82), "card rejected (SELECT ISD): SW 6A82"},
      {ScpError::rejected(ChannelCommand::InitializeUpdate, 0x6A, 0x88), "card rejected (INITIALIZE UPDATE): SW 6A88"},
      {ScpError::rejected(ChannelCommand::ExternalAuthenticate, 0x69, 0x82),
       "card rejected (EXTERNAL AUTHENTICATE): SW 6982"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(HostChallenge, ComesFromTheRandomSource) {
  const auto a = host_challenge();
  const auto b = host_challenge();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Eight random bytes repeat by chance once in 2^64 draws, so equal values mean a source that
  // does not change.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace vx::scp03
