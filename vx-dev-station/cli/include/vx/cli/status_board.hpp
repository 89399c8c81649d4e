// On a terminal, a station of several readers shows one live line per reader instead of
// their progress lines one after the other: the reader, the fob in hand, what it is at, and
// the last fob's verdict. Lines that stay (errors, a reader gone) and the results print
// above the board, which is drawn again below them.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vx/cli/progress.hpp"
#include "vx/cli/outcome.hpp"

namespace vx::cli {

struct ReaderStatus {
  std::string reader;
  std::string fob;      // the chip UID in hand; empty: none
  std::string stage;    // "Provisioning: started", "waiting for a fob on the reader"
  std::string verdict;  // the last fob's: "PASS 04a1…", "FAIL 04a1… keys_differ"; empty: none yet
};

// "PASS {chip_uid}" for a good fob, "FAIL {chip_uid} {error_kind}" otherwise (the UID or kind left out
// when unknown).
[[nodiscard]] std::string verdict_text(const Outcome& outcome);

// "{reader}  fob {uid|-}  {stage}  last: {verdict|-}", cut to `columns` - 1 bytes (at a
// character's start) so that the terminal never wraps it.
[[nodiscard]] std::string status_line(const ReaderStatus& status, std::size_t columns);

class StatusBoard {
 public:
  StatusBoard(std::ostream& err, std::size_t columns) : err_(err), columns_(columns) {}
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  // The reader's line (the one it had, when it had one before), drawn at once.
  [[nodiscard]] std::size_t line_for(const std::string& reader);
  void update(std::size_t line, const std::function<void(ReaderStatus&)>& change);
  // Runs `write` with the board taken off the screen, then draws it again below.
  void above(const std::function<void()>& write);
  // A line that stays, above the board.
  void print(std::string_view text);

 private:
  void redraw(bool erase_only = false);

  std::mutex mutex_;
  std::ostream& err_;
  const std::size_t columns_;
  std::vector<ReaderStatus> lines_;
  std::size_t drawn_ = 0;  // lines on the screen now
};

// One reader's line as its loop's progress.
class BoardProgress final : public Progress {
 public:
  BoardProgress(StatusBoard& board, std::size_t line) : board_(board), line_(line) {}

  void step(std::string_view command, std::string_view step, std::string_view status,
            std::string_view detail = {}) override;
  void note(std::string_view command, std::string_view text) override;
  void message(std::string_view text) override;
  void fob(std::string_view chip_uid) override;
  void verdict(const Outcome& outcome) override;

 private:
  StatusBoard& board_;
  const std::size_t line_;
};

}  // namespace vx::cli
