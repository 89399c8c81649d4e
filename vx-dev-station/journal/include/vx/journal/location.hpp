// Where a journal is kept, from the location its users give (`--journal`, the window's
// "journal" setting): a libpq connection URI names the line's PostgreSQL database, anything
// else is the path of an SQLite file.
#pragma once

#include <string_view>

namespace vx::journal {

// "postgresql://..." or "postgres://...", as libpq takes them.
[[nodiscard]] bool is_postgres_location(std::string_view location);

}  // namespace vx::journal
