// Where a loop and its operations report how they go: progress lines on a stream (one
// reader, or several with each line prefixed by its reader), JSON event lines
// (json_progress.hpp), or a reader's status line (status_board.hpp).
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "vx/cli/outcome.hpp"

namespace vx::cli {

class Progress {
 public:
  virtual ~Progress() = default;
  // A step of the operation: "[command] step: status - detail".
  virtual void step(std::string_view command, std::string_view step, std::string_view status,
                    std::string_view detail = {}) = 0;
  // What the loop or the flow is at, that is no step: "[command] waiting for a fob on the reader".
  virtual void note(std::string_view command, std::string_view text) = 0;
  // A line that stays, whatever else shows: errors, a reader gone.
  virtual void message(std::string_view text) = 0;
  // The fob in hand, once its chip UID is known; empty: none.
  virtual void fob(std::string_view /*chip_uid*/) {}
  // The reader the operation runs on, once it is known.
  virtual void reader(std::string_view /*name*/) {}
  // The fob's outcome, once written to the result stream.
  virtual void verdict(const Outcome& /*outcome*/) {}
};

// Lines on a stream as they come. Several readers share one stream and its lock, each line
// prefixed with "[reader] ".
class StreamProgress final : public Progress {
 public:
  explicit StreamProgress(std::ostream& out, std::mutex* lock = nullptr, std::string prefix = {})
      : out_(out), lock_(lock), prefix_(std::move(prefix)) {}

  void step(std::string_view command, std::string_view step, std::string_view status,
            std::string_view detail = {}) override;
  void note(std::string_view command, std::string_view text) override;
  void message(std::string_view text) override;

 private:
  void line(std::string_view text);

  std::ostream& out_;
  std::mutex* lock_;
  std::string prefix_;
};

}  // namespace vx::cli
