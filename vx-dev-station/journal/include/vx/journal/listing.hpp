// The journal's listing written as it is read: each operation goes to the stream as it comes
// from the journal, so a listing of a million operations holds one at a time, and its bytes
// are those format_operations gives for the same operations.
//
//   auto writer = OperationWriter::open("table", std::cout);
//   auto listed = write_listing(journal, query, *writer);
//   if (!listed) ...  // writer->written() rows are on the stream, and the listing is incomplete
#pragma once

#include <cstddef>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vx/journal/journal.hpp"
#include "vx/journal/operation.hpp"

namespace vx::journal {

class OperationWriter {
 public:
  // "table", "csv" or "jsonl" onto `out`, which must outlive the writer; any other format is
  // format_operations' error. Nothing is written yet.
  [[nodiscard]] static std::expected<OperationWriter, std::string> open(std::string_view format, std::ostream& out);

  // Whether every operation must be measured before the first is written: a table's columns
  // are as wide as their widest cells. csv and jsonl write in one pass.
  [[nodiscard]] bool measures() const;
  void measure(const Operation& op);
  // Writes the operation, after the header when it is the first; false once the stream failed.
  bool write(const Operation& op);
  // Writes the header when no operation was written, and flushes; false when the stream failed.
  [[nodiscard]] bool finish();
  // Operations written so far.
  [[nodiscard]] std::size_t written() const { return written_; }

 private:
  enum class Format { Table, Csv, Jsonl };
  OperationWriter(Format format, std::ostream& out);
  bool put_header();
  bool put_line();

  Format format_;
  std::ostream* out_;
  std::vector<std::size_t> widths_;  // the table's, from its header and what was measured
  std::string line_;                 // the row being written, kept for its capacity
  bool header_written_ = false;
  std::size_t written_ = 0;
};

// Lists what `query` selects onto the writer's stream, in list()'s order: the bytes
// format_operations(journal.list(query), format) gives. A table is measured in a first pass
// over the same snapshot of the journal as the pass that writes it. An error (the journal's,
// or "cannot write the journal listing" when the stream failed) may come after rows were
// written: writer.written() says how many.
[[nodiscard]] std::expected<void, std::string> write_listing(const Journal& journal, const Query& query,
                                                             OperationWriter& writer);

}  // namespace vx::journal
