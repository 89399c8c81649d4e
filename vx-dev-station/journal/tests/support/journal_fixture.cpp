/*
 * Gives the journal tests a clock they move, a store on either back end, sample operations and
 * forked children. A JournalStore makes its place in the constructor, open() turns that location
 * into a Journal, and the destructor drops a PostgreSQL database again. A failure to open is both
 * recorded as a test failure and thrown. A Child hands its output over in wait(), or is killed
 * when it goes away without one.
 */
#include "journal_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <pqxx/pqxx>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vx/fixtures/uids.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal::testing {

// The time point must exist before set() runs, because set() writes through the pointer.
TestClock::TestClock() : now_(std::make_shared<std::chrono::system_clock::time_point>()) {
  set("2024-05-01T08:00:00Z");
}

void TestClock::set(std::string_view iso_time) {
  const auto time = parse_utc(iso_time);
  if (!time) throw std::invalid_argument(std::string(iso_time));
  *now_ = *time;
}

std::function<std::chrono::system_clock::time_point()> TestClock::source() const {
  // Captures the shared pointer, not the time, so a journal sees later moves and may outlive the
  // TestClock.
  return [now = now_] { return *now; };
}

std::string_view store_name(StoreKind kind) { return kind == StoreKind::Sqlite ? "SQLite" : "PostgreSQL"; }

std::optional<std::string> postgres_for_tests() {
  const char* uri = std::getenv("VX_TEST_POSTGRES");
  // A variable that is set but empty counts as no server.
  if (uri == nullptr || uri[0] == '\0') return std::nullopt;
  return std::string(uri);
}

namespace {

std::string uri_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // isalnum is undefined for negative values, which a plain char above 0x7F may have. Each byte
    // is escaped by itself: "/tmp" becomes "%2Ftmp".
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace

std::string postgres_uri_for(const std::string& base, std::string_view name) {
  char* error = nullptr;
  const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfoParse(base.c_str(), &error),
                                                                             &PQconninfoFree);
  if (!options) {
    PQfreemem(error);
    throw std::invalid_argument("VX_TEST_POSTGRES is no libpq connection URI");
  }
  std::string uri = fmt::format("postgresql:///{}", uri_escaped(name));
  char separator = '?';
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    const std::string_view keyword = option->keyword;
    // The password stays out of the URI, so a server that wants one must get it another way, such
    // as PGPASSFILE.
    if (option->val == nullptr || option->val[0] == '\0' || keyword == "dbname" || keyword == "password") continue;
    uri += fmt::format("{}{}={}", separator, keyword, uri_escaped(option->val));
    separator = '&';
  }
  return uri;
}

JournalStore::JournalStore(StoreKind store_kind) : kind(store_kind) {
  if (kind == StoreKind::Sqlite) {
    // The database name stays empty here, which tells the destructor there is nothing to drop.
    location = (dir.path() / "journal.sqlite").string();
    return;
  }
  static std::atomic<int> made{0};
  // Unique on the server: this process, a count, and the folder's random name.
  database = fmt::format("vx_journal_{}_{}_{}", ::getpid(), made++, dir.path().filename().string());
  // Leaves only letters, digits and underscores, then lower-case: a folder vx-journal-Ab3 ends the
  // name in vx_journal_ab3.
  for (char& c : database) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  std::transform(database.begin(), database.end(), database.begin(), [](unsigned char c) { return std::tolower(c); });
  // Needs VX_TEST_POSTGRES to be set; JournalBackends skips the case before it gets here without
  // one.
  pqxx::connection admin(*postgres_for_tests());
  // PostgreSQL refuses CREATE DATABASE inside a transaction block, hence the nontransaction.
  pqxx::nontransaction(admin).exec0("CREATE DATABASE " + admin.quote_name(database));
  location = postgres_uri_for(*postgres_for_tests(), database);
}

JournalStore::~JournalStore() {
  if (database.empty()) return;
  try {
    pqxx::connection admin(*postgres_for_tests());
    // FORCE ends connections still open to the database, which would otherwise make the drop fail.
    // A throw must not leave the destructor, so it becomes a test failure.
    pqxx::nontransaction(admin).exec0("DROP DATABASE IF EXISTS " + admin.quote_name(database) + " WITH (FORCE)");
  } catch (const std::exception& failure) {
    ADD_FAILURE() << "cannot drop the test database " << database << ": " << failure.what();
  }
}

Options JournalStore::with_spool(Options options) const {
  // A spool folder the test chose itself is kept.
  if (options.spool_folder.empty()) options.spool_folder = dir.path() / "postgresql-spool";
  return options;
}

Journal JournalStore::open(Options options) const { return open_journal(location, with_spool(std::move(options))); }

Journal open_journal(const std::filesystem::path& file, Options options) {
  auto journal = Journal::open(file, std::move(options));
  if (!journal) {
    ADD_FAILURE() << journal.error();
    throw std::runtime_error(journal.error());
  }
  return std::move(*journal);
}

OperationStart provision_start(std::string chip_uid, std::string source_path) {
  OperationStart start;
  start.flow = Flow::Provision;
  start.reader = "Virtual PICC 0";
  start.chip_uid = fixtures::chip_uid(chip_uid);
  start.card_uid = fixtures::card_uid("c0ffee");
  start.source_path = std::move(source_path);
  // Reads the member, since the parameter has just been moved from. "/in/a.json" gives the source
  // "a.json", and an empty path an empty source.
  start.source = std::filesystem::path(start.source_path).filename().string();
  return start;
}

std::vector<Operation> all_rows(const Journal& journal) {
  Query query;
  query.limit = 0;
  auto rows = journal.list(query);
  if (!rows) {
    ADD_FAILURE() << rows.error();
    return {};
  }
  return *rows;
}

Child Child::start(const std::function<std::string()>& body) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(pipe_ends[0]);
    int code = 0;
    std::string output;
    // An exception must not unwind into the child's copy of the test runner; its text becomes the
    // output and the exit code is 3.
    try {
      output = body();
    } catch (const std::exception& failure) {
      output = failure.what();
      code = 3;
    }
    std::size_t written = 0;
    // A write may take only part of the text. Output larger than the pipe holds blocks here until
    // the parent reads it in wait().
    while (written < output.size()) {
      const ssize_t n = ::write(pipe_ends[1], output.data() + written, output.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(pipe_ends[1]);
  // The parent has closed its write end by now; with it open, the read in wait() would never see
  // the end.
  return Child(pid, pipe_ends[0]);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), output_(other.output_) {
  // Leaves the moved-from object with nothing to kill or close.
  other.pid_ = -1;
  other.output_ = -1;
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
}

// Reads to the end before waitpid: the other way round, a child blocked on a full pipe would never
// exit. Call it once per Child, as it gives up both the pipe and the pid.
ChildEnd Child::wait() {
  ChildEnd end;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(output_, buffer, sizeof buffer)) > 0) end.output.append(buffer, static_cast<std::size_t>(n));
  ::close(output_);
  output_ = -1;
  ::waitpid(pid_, &end.status, 0);
  pid_ = -1;
  return end;
}

}  // namespace vx::journal::testing
