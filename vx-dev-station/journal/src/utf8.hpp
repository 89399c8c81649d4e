// Text from fobs, readers and error messages may hold any bytes; what the journal prints
// is valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vx::journal {

// Each ill-formed sequence (its longest valid-looking prefix) becomes one U+FFFD.
[[nodiscard]] std::string valid_utf8(std::string_view text);

// The same, with control characters (newlines, tabs, ...) turned into spaces: for one line.
[[nodiscard]] std::string one_line(std::string_view text);

// Code points of valid UTF-8: the width of a table cell.
[[nodiscard]] std::size_t code_points(std::string_view text);

}  // namespace vx::journal
