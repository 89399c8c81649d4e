/*
 * Turns progress calls into single text lines on a stream. All three public calls end in line(),
 * which writes prefix, text and newline under the shared lock, when there is one, so lines of
 * several threads do not mix.
 */
#include "vx/cli/progress.hpp"

#include <optional>

#include "vx/cli/progress_line.hpp"

namespace vx::cli {

void StreamProgress::step(std::string_view command, std::string_view step, std::string_view status,
                          std::string_view detail) {
  line(progress_line(command, step, status, detail));
}

void StreamProgress::note(std::string_view command, std::string_view text) {
  line("[" + std::string(command) + "] " + std::string(text));
}

void StreamProgress::message(std::string_view text) { line(text); }

void StreamProgress::line(std::string_view text) {
  std::optional<std::lock_guard<std::mutex>> held;
  if (lock_ != nullptr) held.emplace(*lock_);
  out_ << prefix_ << text << '\n' << std::flush;
}

}  // namespace vx::cli
