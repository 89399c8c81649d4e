/*
 * Lays out rows of strings as padded columns, and writes CSV fields and records. An aligned table
 * takes two passes over the rows: widen() grows one shared vector of column widths, then
 * append_aligned_line() pads each cell to it, so the widths must be final before the first line is
 * written. CSV needs no first pass, as csv_record() hands each field to csv_field(), which repairs
 * and quotes it on its own.
 */
#include "text_table.hpp"

#include <algorithm>

#include "utf8.hpp"

namespace vx::journal {

void widen(std::vector<std::size_t>& widths, const std::vector<std::string>& row) {
  if (widths.size() < row.size()) widths.resize(row.size());
  for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], code_points(row[c]));
}

void append_aligned_line(std::string& out, const std::vector<std::string>& row, const std::vector<std::size_t>& widths,
                         const std::vector<bool>& right_aligned) {
  const std::size_t start = out.size();
  for (std::size_t c = 0; c < row.size(); ++c) {
    const std::size_t width = c < widths.size() ? widths[c] : 0;
    const std::size_t points = code_points(row[c]);
    // The sizes are unsigned, so the test keeps a cell wider than its column from wrapping to a
    // huge pad: width 3 and 5 points give 0.
    const std::size_t pad = width > points ? width - points : 0;
    const bool right = c < right_aligned.size() && right_aligned[c];
    if (c > 0) out += "  ";
    if (right) out.append(pad, ' ');
    out += row[c];
    if (!right) out.append(pad, ' ');
  }
  // No trailing blanks when the last columns are short.
  const std::size_t last = out.find_last_not_of(' ');
  // The search runs over all of out, so for a line of blanks it finds an earlier line's newline or
  // nothing; cutting at start then leaves the earlier lines whole.
  out.erase(last == std::string::npos || last < start ? start : last + 1);
  out += '\n';
}

std::string aligned_table(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right_aligned) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) widen(widths, row);
  std::string out;
  for (const auto& row : rows) append_aligned_line(out, row, widths, right_aligned);
  return out;
}

void csv_field(std::string& out, std::string_view text) {
  const std::string valid = valid_utf8(text);
  if (valid.find_first_of(",\"\r\n") == std::string::npos) {
    out += valid;
    return;
  }
  out += '"';
  for (const char c : valid) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void csv_record(std::string& out, std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    csv_field(out, fields[i]);
  }
  out += "\r\n";
}

}  // namespace vx::journal
