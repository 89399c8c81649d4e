// One connection to the line's PostgreSQL journal, made when first needed and made anew after
// it broke (the server restarted, the network went): a station goes on once the server is
// back, and the call that met the break says why it failed. libpq does the protocol, TLS
// (the URI's sslmode) and the password (PGPASSFILE, PGPASSWORD); libpqxx's exceptions stop
// here and become "production journal unavailable: <libpq's reason>".
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <pqxx/pqxx>

#include "errors.hpp"

namespace vx::journal {

// libpq's text on one line: its lines joined with "; ", the trailing newline gone.
[[nodiscard]] std::string libpq_reason(std::string_view text);

// Refuses a URI that carries a password (in its user part or as a parameter), or that libpq
// cannot read: a password belongs in PGPASSFILE or PGPASSWORD, never on a command line, in a
// settings file or a log. The error never repeats the URI.
[[nodiscard]] std::expected<void, std::string> check_postgres_uri(const std::string& uri);

class PgConnection {
 public:
  // `setup` runs on every new connection before its first use (session settings, locks).
  PgConnection(std::string uri, std::function<void(pqxx::connection&)> setup);

  // Runs `body(connection)`, which returns a std::expected<T, std::string>, on a live
  // connection; connects first when there is none. What libpqxx throws becomes the
  // unavailable error; a broken connection (or one whose last commit is in doubt) is dropped.
  template <class Body>
  auto run(Body&& body) -> decltype(body(std::declval<pqxx::connection&>())) {
    try {
      if (!connection_ || !connection_->is_open()) connect();
      return body(*connection_);
    } catch (const pqxx::broken_connection& failure) {
      connection_.reset();
      return std::unexpected(unavailable(libpq_reason(failure.what())));
    } catch (const pqxx::in_doubt_error& failure) {
      connection_.reset();
      return std::unexpected(unavailable(libpq_reason(failure.what())));
    } catch (const std::exception& failure) {
      if (connection_ && !connection_->is_open()) connection_.reset();
      return std::unexpected(unavailable(libpq_reason(failure.what())));
    }
  }

 private:
  void connect();

  std::string uri_;
  std::function<void(pqxx::connection&)> setup_;
  std::unique_ptr<pqxx::connection> connection_;
};

}  // namespace vx::journal
