#include "vx/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vx {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain-ascii_0123", true},
      {"caf\xC3\xA9", true},       // é
      {"\xE2\x80\x94", true},      // em dash
      {"\xF0\x9F\x94\x91", true},  // U+1F511
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xFF", false},
      {"\x80", false},  // lone continuation
      {"\xC3", false},  // cut short
      {"\xE2\x80", false},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"ok\xE2\x28\xA1", false},  // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(TrimWhiteSpace, StripsUnicodeSpaceAtBothEndsOnly) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"abc\n", "abc"},
      {"\r\n\t abc \t\r\n", "abc"},
      {"\v\fabc", "abc"},
      {"a b", "a b"},
      {"\xC2\xA0"
       "abc"
       "\xE2\x80\x83\xE3\x80\x80",
       "abc"},                 // NBSP, em space, ideographic space
      {"abc\xC2\x85", "abc"},  // NEL
      {"\xE2\x80\x8B"
       "abc",
       "\xE2\x80\x8B"
       "abc"},  // zero width space is not white space
      {" \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace vx
