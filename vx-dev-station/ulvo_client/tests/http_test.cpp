/*
 * Pins the byte-level rules for text that goes to an HTTP server or comes back from one: form
 * bodies, header values and lookup, repair of broken UTF-8, and the bounded display of an answer.
 * Form encoding is checked against fixed strings first and then by a round trip through the test
 * support's form reader. The tests work on values in memory and share no state, so their order
 * does not matter.
 */
#include "vx/ulvo/http.hpp"

#include <gtest/gtest.h>

#include <random>

#include "scripted_http.hpp"

namespace vx::ulvo {
namespace {

TEST(HttpForm, EncodesLikeABrowserForm) {
  // A space becomes '+', so a real '+' must become %2B or a decoder would read it as a space. The
  // value is a std::string with an explicit length where needed, because a plain C string would
  // end at the NUL byte.
  const struct {
    const char* name;
    std::string value;
    const char* encoded;
  } cases[] = {
      {"a", "b", "a=b"},
      {"grant_type", "refresh_token", "grant_type=refresh_token"},
      {"k", "two words", "k=two+words"},
      {"k", "a&b=c+d", "k=a%26b%3Dc%2Bd"},
      {"k", "-._*", "k=-._*"},
      {"k", "~/?#%", "k=%7E%2F%3F%23%25"},
      {"k", "\xC3\xA4", "k=%C3%A4"},
      {"k", std::string("\0\n", 2), "k=%00%0A"},
      {"extra", R"({"a":"b"})", "extra=%7B%22a%22%3A%22b%22%7D"},
      {"empty", "", "empty="},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_form({{c.name, c.value}}), c.encoded) << c.encoded;
  EXPECT_EQ(encode_form({{"a", "1"}, {"b", ""}, {"c", "3"}}), "a=1&b=&c=3");
  EXPECT_EQ(encode_form({}), "");
}

TEST(HttpForm, ArbitraryBytesSurviveAFormDecoder) {
  std::mt19937 rng(7001);
  // The distribution is over int because the standard does not define it for character types; the
  // result is cast to char below.
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 200; ++round) {
    std::string value(static_cast<std::size_t>(length(rng)), '\0');
    for (auto& c : value) c = static_cast<char>(byte(rng));
    test::SentRequest sent;
    // The second field shows that a '&' or '=' inside the random value does not spill into its
    // neighbour.
    sent.body = encode_form({{"v", value}, {"w", "x"}});
    const auto form = sent.form();
    ASSERT_EQ(form.at("v"), value) << "seed 7001 round " << round;
    ASSERT_EQ(form.at("w"), "x");
  }
}

TEST(HttpHeaders, ValueRulesAndCaseInsensitiveLookup) {
  EXPECT_TRUE(is_valid_header_value("eyJhbGciOi.x-y_z"));
  EXPECT_TRUE(is_valid_header_value("tab\tand space"));
  EXPECT_TRUE(is_valid_header_value("obs-text \xC3\xA4"));
  EXPECT_FALSE(is_valid_header_value("line\r\nInjected: 1"));
  // The length 4 takes the three letters and the NUL; without it the string would stop before the
  // byte under test.
  EXPECT_FALSE(is_valid_header_value(std::string("nul\0", 4)));
  EXPECT_FALSE(is_valid_header_value("del\x7F"));

  // This rule is narrower than the one above: it also refuses bytes beyond ASCII, which are valid
  // in a header value.
  EXPECT_TRUE(is_printable_header_value("abc-123\t~"));
  EXPECT_FALSE(is_printable_header_value("\xC3\xA4"));
  EXPECT_FALSE(is_printable_header_value("bell\x07"));

  const std::vector<HttpHeader> headers{{"Content-Type", "text/plain"}, {"ContainerUUID", "first"},
                                        {"containeruuid", "second"}};
  ASSERT_NE(find_header(headers, "content-type"), nullptr);
  // With duplicate names the first header wins, whatever the case of either name.
  EXPECT_EQ(find_header(headers, "CONTAINERUUID")->value, "first");
  // One letter short of a real name: a prefix must not match.
  EXPECT_EQ(find_header(headers, "containeruui"), nullptr);
  EXPECT_EQ(find_header(headers, "x"), nullptr);
}

TEST(HttpText, MalformedUtf8IsReplacedNotDropped) {
  // Literals such as "a\xFF" "b" are split because a hex escape takes in every hex digit that
  // follows, and 'b' is one.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // truncated sequence: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(text_lossy(bytes), c.text);
  }
}

// A server's text as the station shows it: escaped, cut, the rest counted. A 10 MB body with
// control characters comes out as 512 bytes of text and a count.
TEST(ServerText, EscapedCutAndCounted) {
  const auto text = [](std::string_view body) {
    return server_text(ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  };
  EXPECT_EQ(text("not found"), "not found");
  EXPECT_EQ(text("line\r\n\x1b[31mred\x7f\t"), "line\\r\\n\\x1b[31mred\\x7f\\t");
  EXPECT_EQ(text("a\xFF"), "a\xEF\xBF\xBD");
  // The limit applies to input bytes before escaping, and the count is what remains: 513 - 512 =
  // 1.
  EXPECT_EQ(text(std::string(512, 'x') + "y"), std::string(512, 'x') + "... (1 bytes more)");
  // A character across the cut is left out whole.
  EXPECT_EQ(text(std::string(511, 'x') + "\xC3\xA9" + std::string(2048, 'z')),
            std::string(511, 'x') + "... (2 KB more)");
  // The 512 newlines shown become 1024 characters once escaped. The remainder, 10485760 - 512
  // bytes, is just under 10 MB and is rounded down to 9.
  std::string huge(10 * 1024 * 1024, '\n');
  const std::string shown = text(huge);
  EXPECT_EQ(shown, [] {
    std::string escaped;
    for (int i = 0; i < 512; ++i) escaped += "\\n";
    return escaped;
  }() + "... (9 MB more)");
}

}  // namespace
}  // namespace vx::ulvo
