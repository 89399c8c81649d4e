// Text helpers for names and files that come from disk: UTF-8 validity, trimming of
// Unicode white space, ASCII case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vx {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The UTF-8 sequence that starts at `text[i]` (i < text.size()): its length when it is
// well-formed, else the length of its longest well-formed start (at least 1), which a
// lossy decoder replaces with U+FFFD.
struct Utf8Sequence {
  std::size_t length = 1;
  bool valid = false;
};
[[nodiscard]] Utf8Sequence utf8_sequence(std::string_view text, std::size_t i);

// Strips Unicode white space (ASCII spaces, tabs and line ends, NEL, NBSP, the U+2000
// spaces, line and paragraph separators, ...) from both ends of valid UTF-8 text.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// ASCII letters in lower case, every other byte as it is: hex, UIDs and SPID hashes.
[[nodiscard]] std::string ascii_lower(std::string_view text);

}  // namespace vx
