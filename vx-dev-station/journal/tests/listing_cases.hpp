// The listing written as it is read against the listing built whole, over one journal of
// cells of many widths: the cases both back ends run (SQLite in journal_listing_test.cpp,
// PostgreSQL in journal_postgres_test.cpp).
#pragma once

#include "support/journal_fixture.hpp"
#include "vx/journal/journal.hpp"

namespace vx::journal::testing {

// Seven operations over three days of every flow and result; the widest source and the
// longest duration are in old rows, so a limit narrows the table. Ids in start order.
[[nodiscard]] std::vector<std::int64_t> seed_listing(Journal& journal, TestClock& clock);

// For each query of a table of filters and each format: write_listing's bytes on `reader`
// are format_operations' of reader.list() (built whole), and as many rows are written.
void expect_streamed_as_listed(const Journal& reader);

// A visitor that returns false after k operations is handed k: list()'s first k.
void expect_visitor_stops_early(const Journal& reader);

}  // namespace vx::journal::testing
