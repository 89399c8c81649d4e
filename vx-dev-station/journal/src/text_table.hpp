// The two text layouts the journal's outputs share: aligned columns for people and RFC 4180
// CSV for programs.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::journal {

// Rows (the first is the header) in columns two spaces apart, each as wide as its widest
// cell in code points; right_aligned[c] puts column c's text on the right. No trailing blanks.
[[nodiscard]] std::string aligned_table(const std::vector<std::vector<std::string>>& rows,
                                        const std::vector<bool>& right_aligned);

// The same a row at a time, for a table written as it is read: widen() each row (the header
// too) into the widths first, then append_aligned_line() each with the widths found. A cell wider
// than its width gets no padding.
void widen(std::vector<std::size_t>& widths, const std::vector<std::string>& row);
void append_aligned_line(std::string& out, const std::vector<std::string>& row, const std::vector<std::size_t>& widths,
                         const std::vector<bool>& right_aligned);

// Appends one field, made valid UTF-8: quoted when it holds a comma, a quote or a line
// break, quotes doubled.
void csv_field(std::string& out, std::string_view text);

// Appends a record of fields and its CRLF.
void csv_record(std::string& out, std::span<const std::string_view> fields);

}  // namespace vx::journal
