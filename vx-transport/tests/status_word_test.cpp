/*
 * Checks classify, which turns the two status bytes of a card's answer into a kind and a text and
 * keeps the bytes themselves. A table pins the known pairs and their near misses, a second test
 * the retry counter and printed forms, and a sweep over all 65536 pairs shows that none loses its
 * bytes or wrongly counts as success.
 */
#include "vx/transport/status_word.hpp"

#include <gtest/gtest.h>

namespace vx::transport {
namespace {

TEST(StatusWord, ClassifiesTheTableAndKeepsTheRawPair) {
  struct Case {
    std::uint8_t sw1, sw2;
    SwKind kind;
    const char* text;
  };
  // For SW1 63 the second byte decides: C0 and C5 are failed verifications, 00 is not.
  const Case cases[] = {
      {0x90, 0x00, SwKind::Success, "success"},
      {0x62, 0x82, SwKind::LeNotSatisfied, "Le not satisfied"},
      {0x63, 0xC0, SwKind::VerificationFailed, "verification failed (retries left)"},
      {0x63, 0xC5, SwKind::VerificationFailed, "verification failed (retries left)"},
      {0x65, 0x81, SwKind::MemoryFailure, "memory failure"},
      {0x67, 0x00, SwKind::WrongLength, "wrong length"},
      {0x69, 0x82, SwKind::SecurityStatusNotSatisfied, "security status not satisfied"},
      {0x69, 0x85, SwKind::ConditionsOfUseNotSatisfied, "conditions of use not satisfied"},
      {0x6A, 0x80, SwKind::IncorrectData, "incorrect values in data field"},
      {0x6A, 0x86, SwKind::IncorrectP1P2, "incorrect P1/P2"},
      {0x6A, 0x88, SwKind::ReferencedDataNotFound, "referenced data not found"},
      {0x6D, 0x00, SwKind::InsNotSupported, "instruction not supported"},
      {0x6E, 0x00, SwKind::ClaNotSupported, "class not supported"},
      // Near misses are all Unknown, with SW1 kept.
      {0x90, 0x01, SwKind::Unknown, "unknown status word"},
      {0x63, 0x00, SwKind::Unknown, "unknown status word"},
      {0x6A, 0x82, SwKind::Unknown, "unknown status word"},
      {0x61, 0x10, SwKind::Unknown, "unknown status word"},
      {0x6C, 0x20, SwKind::Unknown, "unknown status word"},
      {0x69, 0x00, SwKind::Unknown, "unknown status word"},
      {0x00, 0x00, SwKind::Unknown, "unknown status word"},
  };
  for (const auto& c : cases) {
    const StatusWord word = classify(c.sw1, c.sw2);
    // Names the pair in each failure, as the rows share the same checks.
    SCOPED_TRACE(word.compact());
    EXPECT_EQ(word.kind(), c.kind);
    EXPECT_EQ(word.text(), c.text);
    EXPECT_EQ(word.sw1(), c.sw1);
    EXPECT_EQ(word.sw2(), c.sw2);
    EXPECT_EQ(word.is_success(), c.kind == SwKind::Success);
  }
}

TEST(StatusWord, RetryCounterAndDisplayForms) {
  // The counter is the low half of SW2: C5 & 0F leaves 5, and C0 leaves 0, which is a real count
  // of no tries left.
  EXPECT_EQ(classify(0x63, 0xC0).retries_left(), 0);
  EXPECT_EQ(classify(0x63, 0xC5).retries_left(), 5);
  EXPECT_EQ(classify(0x6A, 0x88).display(), "6A 88 (referenced data not found)");
  EXPECT_EQ(classify(0x6a, 0x81).compact(), "6A81");
  EXPECT_EQ(classify(0x90, 0x01).display(), "90 01 (unknown status word)");
}

TEST(StatusWord, EveryPairRoundTrips) {
  // The counters are int because a std::uint8_t would wrap from 255 to 0 and never reach 256.
  // ASSERT stops at the first bad pair instead of printing thousands.
  for (int sw1 = 0; sw1 < 256; ++sw1) {
    for (int sw2 = 0; sw2 < 256; ++sw2) {
      const StatusWord word = classify(static_cast<std::uint8_t>(sw1), static_cast<std::uint8_t>(sw2));
      ASSERT_EQ(word.sw1(), sw1);
      ASSERT_EQ(word.sw2(), sw2);
      ASSERT_EQ(word.is_success(), sw1 == 0x90 && sw2 == 0x00);
    }
  }
}

}  // namespace
}  // namespace vx::transport
