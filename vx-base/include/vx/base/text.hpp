// Text helpers for names and files that come from disk: UTF-8 validity and trimming of
// Unicode white space.
#pragma once

#include <string_view>

namespace vx {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Strips Unicode white space (ASCII spaces, tabs and line ends, NEL, NBSP, the U+2000
// spaces, line and paragraph separators, ...) from both ends of valid UTF-8 text.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace vx
