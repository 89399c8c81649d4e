// Whether the line's PostgreSQL journal changed, for a reader that looks now and then (the
// window's Journal tab): a connection that LISTENs to the journal's channel, which every
// commit that changes a table notifies (its triggers). The version counts what was heard.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace vx::journal {

class PgWatch {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<PgWatch>, std::string> open(const std::string& uri);
  ~PgWatch();
  PgWatch(const PgWatch&) = delete;
  PgWatch& operator=(const PgWatch&) = delete;

  // Moves whenever a change was committed since the last look; a connection that broke is
  // an error (the reader opens anew).
  [[nodiscard]] std::expected<std::int64_t, std::string> data_version();

 private:
  struct Listening;
  explicit PgWatch(std::unique_ptr<Listening> listening);
  std::unique_ptr<Listening> listening_;
};

}  // namespace vx::journal
