// The journal's CSV read back by an independent reader, for the tests of its two CSV outputs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::journal {

// RFC 4180 records: fields split at commas outside quotes, "" a quote, CRLF ends a record.
inline std::vector<std::vector<std::string>> csv_records(const std::string& text) {
  std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::string& field = records.back().back();
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      records.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      records.emplace_back(1);
      ++i;
    } else if (c == '\r' || c == '\n') {
      ADD_FAILURE() << "a bare line break at " << i;
    } else {
      field += c;
    }
  }
  EXPECT_FALSE(quoted) << "a quote left open";
  EXPECT_EQ(records.back(), std::vector<std::string>(1)) << "the last record ends with CRLF";
  records.pop_back();
  return records;
}

}  // namespace vx::journal
