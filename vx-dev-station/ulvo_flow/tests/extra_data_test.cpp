// The container request's extra data and transaction id, checked byte for byte and against
// the key server's own strict reader of the station's form.
#include <gtest/gtest.h>

#include "vx/key_server/extra_data.hpp"
#include "vx/ulvo_flow/extra_data.hpp"

namespace vx::ulvo_flow {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A complete set of values that the tests change one by one. The transaction id is a fixed text
// here and is not computed from the other members.
ExtraData sample() {
  ExtraData extra;
  extra.key_version = 0x30;
  extra.oef = "A73C";
  extra.uid = "04a1b2c3d4e5f6000000";
  extra.key_bundle_type = "dev";
  extra.card_challenge = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  extra.card_cryptogram = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17};
  extra.host_challenge = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
  extra.sequence_counter = {0x00, 0x01, 0x2A};
  extra.station_id = "TPS-01";
  extra.transaction_id = "TPS-01-04a1b2c3-1700000000";
  return extra;
}

TEST(ExtraData, CompactWithMembersInByteOrder) {
  // Members are sorted by name at both levels and no spaces are written. The key version is
  // decimal text, so 0x30 becomes "48", while byte fields are lowercase hex, so 0xA0 becomes "a0".
  EXPECT_EQ(extra_data_json(sample()),
            R"({"fob":{"key_version":"48","oef":"A73C","uid":"04a1b2c3d4e5f6000000"},"keyBundleType":"dev",)"
            R"("scp03":{"card_challenge":"0102030405060708","card_cryptogram":"a0b1c2d3e4f50617",)"
            R"("host_challenge":"f0e1d2c3b4a59687","sequence_counter":"00012a"},"station_id":"TPS-01",)"
            R"("transaction_id":"TPS-01-04a1b2c3-1700000000"})");
}

TEST(ExtraData, KeyServerReadsItInStrictMode) {
  ExtraData extra = sample();
  extra.key_version = 0x00;  // written "0", without leading zeros
  // Writer and reader are separate implementations; reading the output back catches a change of
  // form on either side.
  const auto parsed = key_server::parse_extra_data(extra_data_json(extra), true);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->key_version, 0x00);
  EXPECT_EQ(parsed->oef, "A73C");
  EXPECT_EQ(parsed->uid_text, extra.uid);
  EXPECT_EQ(parsed->key_bundle_type, "dev");
  EXPECT_EQ(parsed->host_challenge, extra.host_challenge);
  EXPECT_EQ(parsed->card_challenge, extra.card_challenge);
  EXPECT_EQ(parsed->sequence_counter, (key_server::Bytes{0x00, 0x01, 0x2A}));
  EXPECT_EQ(parsed->transaction_id, extra.transaction_id);
}

TEST(ExtraData, TextIsEscapedAndBadUtf8Replaced) {
  ExtraData extra = sample();
  extra.station_id = "line \"7\"\\a";
  extra.oef = "<unknown>";
  extra.key_bundle_type = std::string(
      "d\xFF"
      "v");
  const std::string json = extra_data_json(extra);
  // In the raw string the quotes appear as \" and the single backslash as \\, as JSON requires.
  EXPECT_NE(json.find(R"("station_id":"line \"7\"\\a")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("oef":"<unknown>")"), std::string::npos) << json;
  // 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose bytes are EF BF BD; the letters
  // around it survive.
  EXPECT_NE(json.find("\"keyBundleType\":\"d\xEF\xBF\xBDv\""), std::string::npos) << json;
}

TEST(ExtraData, TransactionId) {
  struct Case {
    std::string_view card_uid;
    Clock::time_point now;
    std::string expected;
  };
  // The UID is cut to its first eight characters, a shorter one is used whole, and an empty one
  // leaves two dashes in a row. Time counts in whole seconds, so the extra 999 ms are dropped, and
  // a negative time becomes 0.
  const Case cases[] = {
      {"04a1b2c3d4e5f6000000", Clock::time_point(1700000000s) + 999ms, "TPS-01-04a1b2c3-1700000000"},
      {"04a1b2", Clock::time_point(42s), "TPS-01-04a1b2-42"},
      {"", Clock::time_point(0s), "TPS-01--0"},
      {"04a1b2c3d4", Clock::time_point(-5s), "TPS-01-04a1b2c3-0"},  // a clock before 1970
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(transaction_id("TPS-01", c.card_uid, c.now), c.expected);
  }
}

}  // namespace
}  // namespace vx::ulvo_flow
