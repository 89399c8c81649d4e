/*
 * Checks how a long card answer is collected over several exchanges, and how a wrong Le is
 * corrected. A scripted card stands in for the transport: each test queues answers, passes
 * exchange() to the function under test and then inspects the result and the commands recorded in
 * sent. Since answers are used in order, their number and position decide which pass of the loop
 * sees them.
 */
#include "vx/transport/chaining.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "vx/base/hex.hpp"

namespace vx::transport {
namespace {

// Answers from a script and records every command it was sent.
struct ScriptedCard {
  std::deque<std::expected<ResponseApdu, TransportError>> answers;
  std::vector<CommandApdu> sent;

  // The returned function holds a pointer to this card, so the card must outlive it and stay where
  // it is.
  Exchange exchange() {
    return [this](const CommandApdu& command) -> std::expected<ResponseApdu, TransportError> {
      sent.push_back(command);
      // A command beyond the script gets status 6F00, so an unexpected extra exchange shows up as
      // a failure status instead of reading an empty queue.
      if (answers.empty()) return ResponseApdu{{}, classify(0x6F, 0x00)};
      auto next = std::move(answers.front());
      answers.pop_front();
      return next;
    };
  }
  void answer(const char* data_hex, std::uint8_t sw1, std::uint8_t sw2) {
    answers.push_back(ResponseApdu{*hex::decode(data_hex), classify(sw1, sw2)});
  }
};

const CommandApdu kRead{0x80, 0xCA, 0xBF, 0x21, {}, 0};

// 61xx means more data is waiting, and each answer is appended: 01 02, then 03 04, then 05. The
// status bytes do not end up in the result.
TEST(ReadChained, AppendsGetResponseData) {
  ScriptedCard card;
  card.answer("0102", 0x61, 0x10);
  card.answer("0304", 0x61, 0x02);
  card.answer("05", 0x90, 0x00);
  const auto read = read_chained(card.exchange(), kRead);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, (Bytes{1, 2, 3, 4, 5}));
  ASSERT_EQ(card.sent.size(), 3u);
  EXPECT_EQ(card.sent[1].ins, 0xC0);
  EXPECT_EQ(card.sent[1].le, 0);  // SW2 is not used as Le
}

// 6C03 asks for the same command with Le 3. The ffff that came with it is dropped, so only the
// second answer's three bytes remain.
TEST(ReadChained, WrongLengthRepeatsTheCommandAndReplacesTheData) {
  ScriptedCard card;
  card.answer("ffff", 0x6C, 0x03);
  card.answer("aabbcc", 0x90, 0x00);
  const auto read = read_chained(card.exchange(), kRead);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (Bytes{0xAA, 0xBB, 0xCC}));
  ASSERT_EQ(card.sent.size(), 2u);
  EXPECT_EQ(card.sent[1].ins, kRead.ins);
  EXPECT_EQ(card.sent[1].le, 3);
}

TEST(ReadChained, FailsWithTheStatusOrTheTransportError) {
  ScriptedCard rejected;
  rejected.answer("", 0x6A, 0x88);
  const auto status = read_chained(rejected.exchange(), kRead);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, ChainingError::Kind::Status);
  EXPECT_EQ(status.error().text(), "6A 88 (referenced data not found)");

  ScriptedCard lost;
  // The first answer promises more data and the follow-up fails in transport; the caller gets that
  // error and no partial data.
  lost.answer("", 0x61, 0x10);
  lost.answers.push_back(std::unexpected(TransportError::io("SCardTransmit failed: 0x80100069")));
  const auto transport = read_chained(lost.exchange(), kRead);
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error().text(), "transport I/O error: SCardTransmit failed: 0x80100069");
}

// Each pass examines one answer and, on 61xx, fetches the next. The 32nd pass still sends a GET
// RESPONSE, but the loop ends before its answer is read.
TEST(ReadChained, StopsAfter32PassesWithoutLookingAtTheLastAnswer) {
  ScriptedCard card;
  for (int i = 0; i < 32; ++i) card.answer("00", 0x61, 0x01);
  card.answer("", 0x90, 0x00);  // the 33rd response: never examined
  const auto read = read_chained(card.exchange(), kRead);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "GET-RESPONSE chaining loop exceeded 32 iterations");
  EXPECT_EQ(card.sent.size(), 33u);  // the command and 32 GET RESPONSEs

  // One chained answer fewer puts 9000 in 32nd place, where the last pass still examines it.
  ScriptedCard within;
  for (int i = 0; i < 31; ++i) within.answer("00", 0x61, 0x01);
  within.answer("", 0x90, 0x00);
  EXPECT_TRUE(read_chained(within.exchange(), kRead).has_value());
}

// Unlike read_chained, this makes a single correction: the first 6C08 leads to a repeat with Le 8,
// and the following 6C04 is handed back as an ordinary response.
TEST(LeCorrection, RepeatsOnceAndTakesTheSecondAnswerAsItIs) {
  ScriptedCard card;
  card.answer("", 0x6C, 0x08);
  card.answer("", 0x6C, 0x04);
  const auto response = transmit_with_le_correction(card.exchange(), kRead);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status.compact(), "6C04");
  ASSERT_EQ(card.sent.size(), 2u);
  EXPECT_EQ(card.sent[1].le, 8);

  ScriptedCard plain;
  plain.answer("01", 0x90, 0x00);
  EXPECT_EQ(transmit_with_le_correction(plain.exchange(), kRead)->data, Bytes{1});
  EXPECT_EQ(plain.sent.size(), 1u);
}

}  // namespace
}  // namespace vx::transport
