/*
 * Reduces libpq's messages to one line, screens a PostgreSQL address, and opens the session that
 * PgConnection::run hands to its callers. check_postgres_uri only parses the address and contacts
 * no server. connect() is entered from run() when there is no open connection, and stores the new
 * session as its last step, so an exception on the way leaves none behind and the next run()
 * starts afresh.
 */
#include "pg_connection.hpp"

#include <memory>

#include <libpq-fe.h>

namespace vx::journal {

std::string libpq_reason(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a newline the rest of the text is the last line, and emptying `text` ends the loop.
    // "a\n\n  b\n" becomes "a; b".
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

std::expected<void, std::string> check_postgres_uri(const std::string& uri) {
  char* error = nullptr;
  const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfoParse(uri.c_str(), &error),
                                                                             &PQconninfoFree);
  if (!options) {
    // libpq leaves the message null when it ran out of memory. PQfreemem takes null, so both cases
    // share the call, made once the text is copied.
    std::string why = error != nullptr ? libpq_reason(error) : std::string("out of memory");
    PQfreemem(error);
    return std::unexpected(unavailable("cannot read the PostgreSQL address: " + why));
  }
  // libpq ends the option array with an entry whose keyword is null.
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (std::string_view(option->keyword) == "password" && option->val != nullptr && option->val[0] != '\0') {
      return std::unexpected(unavailable(
          "the PostgreSQL address carries a password; give it through PGPASSFILE (~/.pgpass) or PGPASSWORD"));
    }
  }
  return {};
}

PgConnection::PgConnection(std::string uri, std::function<void(pqxx::connection&)> setup)
    : uri_(std::move(uri)), setup_(std::move(setup)) {}

void PgConnection::connect() {
  connection_.reset();
  auto connection = std::make_unique<pqxx::connection>(uri_);
  // libpqxx 6 would reconnect a broken connection on its own, without this session's set-up
  // (its advisory lock, its read-only transactions): a broken one is dropped here instead.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  connection->inhibit_reactivation(true);
#pragma GCC diagnostic pop
  // Notices ("relation already exists, skipping") are not the station's to print.
  pqxx::nontransaction(*connection).exec0("SET client_min_messages = warning");
  if (setup_) setup_(*connection);
  connection_ = std::move(connection);
}

}  // namespace vx::journal
