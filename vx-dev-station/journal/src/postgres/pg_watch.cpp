/*
 * Counts the notifications a listening PostgreSQL connection receives, so that a reader can tell a
 * change by comparing two counts. Opening connects, subscribes and then checks the schema; each
 * later look drains the pending notifications into the counter and returns it.
 */
#include "pg_watch.hpp"

#include <pqxx/pqxx>

#include "errors.hpp"
#include "pg_connection.hpp"
#include "pg_schema.hpp"

namespace vx::journal {
namespace {

constexpr const char* kChannel = "vx_journal";

class Counter final : public pqxx::notification_receiver {
 public:
  Counter(pqxx::connection& connection, std::int64_t& heard)
      : pqxx::notification_receiver(connection, kChannel), heard_(heard) {}
  void operator()(const std::string&, int) override { ++heard_; }

 private:
  std::int64_t& heard_;
};

}  // namespace

// Member order matters: the counter registers on the connection, so it is built after it and
// destroyed before it. It also refers to heard, which stays in place because PgWatch holds this
// struct by pointer.
struct PgWatch::Listening {
  explicit Listening(const std::string& uri) : connection(uri), counter(connection, heard) {}
  pqxx::connection connection;
  std::int64_t heard = 0;
  Counter counter;
};

PgWatch::PgWatch(std::unique_ptr<Listening> listening) : listening_(std::move(listening)) {}
PgWatch::~PgWatch() = default;

std::expected<std::unique_ptr<PgWatch>, std::string> PgWatch::open(const std::string& uri) {
  if (auto checked = check_postgres_uri(uri); !checked) return std::unexpected(checked.error());
  try {
    auto listening = std::make_unique<Listening>(uri);
    // The subscription already stands here, so a change committed during the check is still
    // counted.
    if (auto current = check_postgres_current(listening->connection, uri); !current) {
      return std::unexpected(current.error());
    }
    return std::unique_ptr<PgWatch>(new PgWatch(std::move(listening)));
  } catch (const std::exception& failure) {
    return std::unexpected(unavailable(libpq_reason(failure.what())));
  }
}

std::expected<std::int64_t, std::string> PgWatch::data_version() {
  try {
    // Reads what the server sent meanwhile, without waiting; a closed connection throws.
    (void)listening_->connection.get_notifs();
    if (!listening_->connection.is_open()) return std::unexpected(unavailable("the connection to the journal closed"));
    // Starts at 0 for each PgWatch, so counts from two of them cannot be compared.
    return listening_->heard;
  } catch (const std::exception& failure) {
    return std::unexpected(unavailable(libpq_reason(failure.what())));
  }
}

}  // namespace vx::journal
