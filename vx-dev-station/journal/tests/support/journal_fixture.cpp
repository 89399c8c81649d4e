#include "journal_fixture.hpp"

#include <csignal>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vx/fixtures/uids.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal::testing {

TestClock::TestClock() : now_(std::make_shared<std::chrono::system_clock::time_point>()) {
  set("2024-05-01T08:00:00Z");
}

void TestClock::set(std::string_view iso_time) {
  const auto time = parse_utc(iso_time);
  if (!time) throw std::invalid_argument(std::string(iso_time));
  *now_ = *time;
}

std::function<std::chrono::system_clock::time_point()> TestClock::source() const {
  return [now = now_] { return *now; };
}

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
    try {
      output = body();
    } catch (const std::exception& failure) {
      output = failure.what();
      code = 3;
    }
    std::size_t written = 0;
    while (written < output.size()) {
      const ssize_t n = ::write(pipe_ends[1], output.data() + written, output.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(pipe_ends[1]);
  return Child(pid, pipe_ends[0]);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), output_(other.output_) {
  other.pid_ = -1;
  other.output_ = -1;
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
}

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
