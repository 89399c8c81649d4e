// The listing written a row at a time.
#include "vx/journal/listing.hpp"

#include "listing_rows.hpp"
#include "text_table.hpp"

namespace vx::journal {

std::expected<OperationWriter, std::string> OperationWriter::open(std::string_view format, std::ostream& out) {
  if (format == "table") return OperationWriter(Format::Table, out);
  if (format == "csv") return OperationWriter(Format::Csv, out);
  if (format == "jsonl") return OperationWriter(Format::Jsonl, out);
  return std::unexpected(unknown_format(format));
}

// The widths start from the header, so no table column is narrower than its heading.
OperationWriter::OperationWriter(Format format, std::ostream& out) : format_(format), out_(&out) {
  if (format_ == Format::Table) widen(widths_, table_header());
}

bool OperationWriter::measures() const { return format_ == Format::Table; }

// For a table, each operation has to be measured before the first write, because the header line
// already uses the final widths.
void OperationWriter::measure(const Operation& op) {
  if (format_ == Format::Table) widen(widths_, table_row(op));
}

bool OperationWriter::put_line() {
  out_->write(line_.data(), static_cast<std::streamsize>(line_.size()));
  return static_cast<bool>(*out_);
}

bool OperationWriter::put_header() {
  // Set before the write, so a header that fails is not tried a second time.
  header_written_ = true;
  line_.clear();
  switch (format_) {
    case Format::Table: append_aligned_line(line_, table_header(), widths_, table_right_aligned()); break;
    case Format::Csv: line_ = kCsvHeader; break;
    // JSON lines have no header; only the stream's state is reported.
    case Format::Jsonl: return static_cast<bool>(*out_);
  }
  return put_line();
}

bool OperationWriter::write(const Operation& op) {
  if (!header_written_ && !put_header()) return false;
  line_.clear();
  switch (format_) {
    case Format::Table: append_aligned_line(line_, table_row(op), widths_, table_right_aligned()); break;
    case Format::Csv: append_csv_row(line_, op); break;
    case Format::Jsonl: append_jsonl_row(line_, op); break;
  }
  if (!put_line()) return false;
  ++written_;
  return true;
}

bool OperationWriter::finish() {
  // With no operations written, the header still goes out here, so an empty table or CSV listing
  // is one header line.
  if (!header_written_ && !put_header()) return false;
  // Flushed before the check, so a failure that shows only when buffered text is written out is
  // reported too.
  out_->flush();
  return static_cast<bool>(*out_);
}

// A table takes two passes, measuring then writing, and relies on them running in that order; CSV
// and JSON lines take one.
std::expected<void, std::string> write_listing(const Journal& journal, const Query& query, OperationWriter& writer) {
  std::vector<OperationVisitor> passes;
  if (writer.measures()) {
    passes.emplace_back([&writer](const Operation& op) {
      writer.measure(op);
      return true;
    });
  }
  bool stream_failed = false;
  passes.emplace_back([&](const Operation& op) {
    // Kept outside the visitor so that, after for_each returns, a failed stream can be told from a
    // finished listing.
    stream_failed = !writer.write(op);
    return !stream_failed;
  });
  const auto listed = journal.for_each(query, passes);
  if (!listed) return std::unexpected(listed.error());
  if (stream_failed || !writer.finish()) return std::unexpected(std::string("cannot write the journal listing"));
  return {};
}

}  // namespace vx::journal
