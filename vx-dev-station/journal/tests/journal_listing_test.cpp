// The listing written as it is read: the same bytes as the listing built whole for every
// filter and format, a visitor that stops, and a journal that fails to read, or a stream
// that fails to write, part way through.
#include <sstream>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "listing_cases.hpp"
#include "vx/journal/format.hpp"
#include "vx/journal/listing.hpp"

namespace vx::journal {
namespace {

class JournalListing : public ::testing::Test {
 protected:
  void SetUp() override {
    Journal writer = folder.open({.clock = clock.source()});
    ids = testing::seed_listing(writer, clock);
  }
  // As the command line reads it: a connection that only reads.
  [[nodiscard]] Journal reader() const {
    auto opened = Journal::open_read_only(folder.file);
    EXPECT_TRUE(opened) << opened.error();
    return std::move(*opened);
  }

  testing::JournalFolder folder;
  testing::TestClock clock;
  std::vector<std::int64_t> ids;
};

TEST_F(JournalListing, StreamedBytesAreThoseOfTheWholeListing) { testing::expect_streamed_as_listed(reader()); }

TEST_F(JournalListing, AVisitorThatReturnsFalseStops) { testing::expect_visitor_stops_early(reader()); }

// A row this station cannot read (a flow written by hand) as the oldest: csv and jsonl have
// written the newer rows when the read fails; the table fails in its measuring pass, before
// it wrote anything. Either way the listing ends with the journal's error.
TEST_F(JournalListing, AReadThatFailsPartWayEndsWithTheJournalsError) {
  {
    SQLite::Database db(folder.file.string(), SQLite::OPEN_READWRITE);
    db.exec(fmt::format("UPDATE operations SET flow = 'bogus' WHERE id = {}", ids.front()));
  }
  const std::string error = fmt::format("production journal unavailable: operation {} holds an unknown flow 'bogus'",
                                        ids.front());
  const Journal journal = reader();
  std::size_t handed = 0;
  const auto visited = journal.for_each({.limit = 0}, [&](const Operation&) { return ++handed > 0; });
  ASSERT_FALSE(visited);
  EXPECT_EQ(visited.error(), error);
  EXPECT_EQ(handed, ids.size() - 1);

  // The rows before the bad one read alone, as the streamed ones must have been written.
  const auto newer = journal.list({.limit = ids.size() - 1});
  ASSERT_TRUE(newer) << newer.error();
  for (const char* format : {"table", "csv", "jsonl"}) {
    SCOPED_TRACE(format);
    std::ostringstream out;
    auto writer = OperationWriter::open(format, out);
    ASSERT_TRUE(writer);
    const auto listed = write_listing(journal, {.limit = 0}, *writer);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), error);
    if (std::string_view(format) == "table") {
      EXPECT_EQ(writer->written(), 0u);
      EXPECT_EQ(out.str(), "");
    } else {
      EXPECT_EQ(writer->written(), newer->size());
      EXPECT_EQ(out.str(), format_operations(*newer, format).value());
    }
  }
}

// Takes `room` bytes, then fails as a full disk or a closed pipe does.
class FullBuffer : public std::streambuf {
 public:
  explicit FullBuffer(std::size_t room) : room_(room) {}
  std::string taken;

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    const auto n = std::min(static_cast<std::size_t>(size), room_ - taken.size());
    taken.append(data, n);
    return static_cast<std::streamsize>(n);
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof()) || taken.size() >= room_) return traits_type::eof();
    taken += traits_type::to_char_type(c);
    return c;
  }

 private:
  std::size_t room_;
};

TEST_F(JournalListing, AStreamThatFailsPartWayIsAnError) {
  const Journal journal = reader();
  for (const char* format : {"table", "csv", "jsonl"}) {
    SCOPED_TRACE(format);
    FullBuffer buffer(300);
    std::ostream out(&buffer);
    auto writer = OperationWriter::open(format, out);
    ASSERT_TRUE(writer);
    const auto listed = write_listing(journal, {.limit = 0}, *writer);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "cannot write the journal listing");
    EXPECT_LT(writer->written(), ids.size());
    EXPECT_EQ(buffer.taken.size(), 300u);
  }
}

}  // namespace
}  // namespace vx::journal
