/*
 * Tells a PostgreSQL URI by its scheme, matched in lower case.
 */
#include "vx/journal/location.hpp"

namespace vx::journal {

bool is_postgres_location(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

}  // namespace vx::journal
