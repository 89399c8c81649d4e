/*
 * Keeps one status line per reader at the bottom of a terminal and redraws the block in place.
 * line_for gives a reader its index, and BoardProgress turns progress calls into updates of that
 * line. Changes and other output pass through one mutex, so lines from several workers do not mix.
 */
#include "vx/cli/status_board.hpp"

#include <fmt/format.h>

namespace vx::cli {
namespace {

// ANSI: to the start of the line `n` lines up, and clear from there to the screen's end.
std::string take_off(std::size_t lines) { return lines == 0 ? std::string() : fmt::format("\x1b[{}F\x1b[J", lines); }

// A missing key or a value of another type gives empty text, so verdict_text simply leaves that
// part out.
std::string string_field(const Outcome& outcome, const char* key) {
  const auto found = outcome.record.find(key);
  return found != outcome.record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string verdict_text(const Outcome& outcome) {
  std::string text = outcome.success ? "PASS" : "FAIL";
  if (const auto uid = string_field(outcome, "chip_uid"); !uid.empty()) text += " " + uid;
  if (const auto kind = string_field(outcome, "error_kind"); !outcome.success && !kind.empty()) text += " " + kind;
  return text;
}

std::string status_line(const ReaderStatus& status, std::size_t columns) {
  std::string line = fmt::format("{}  fob {}  {}  last: {}", status.reader, status.fob.empty() ? "-" : status.fob,
                                 status.stage, status.verdict.empty() ? "-" : status.verdict);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';  // a line stays one line
  }
  // One column stays free so that a line does not wrap: a wrapped line fills two rows, and
  // take_off() would then go up too few. The limit counts bytes, so 80 columns leave 79 of them.
  const std::size_t room = columns > 0 ? columns - 1 : 0;
  if (line.size() <= room) return line;
  // If the cut falls inside a UTF-8 sequence, it moves back to the sequence's first byte, so no
  // partial character is printed.
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  return line;
}

std::size_t StatusBoard::line_for(const std::string& reader) {
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].reader == reader) return i;
  }
  lines_.push_back({reader, {}, {}, {}});
  redraw();
  return lines_.size() - 1;
}

// `change` runs with the lock held, and an index that line_for did not give throws from at().
void StatusBoard::update(std::size_t line, const std::function<void(ReaderStatus&)>& change) {
  const std::lock_guard lock(mutex_);
  change(lines_.at(line));
  redraw();
}

// Erasing first puts the text where the block began. With three lines drawn, the first redraw goes
// up three and sets drawn_ to 0, so the second one draws below the new text without moving up.
void StatusBoard::above(const std::function<void()>& write) {
  const std::lock_guard lock(mutex_);
  redraw(true);
  write();
  redraw();
}

void StatusBoard::print(std::string_view text) {
  above([&] { err_ << text << '\n'; });
}

// Called with mutex_ held. drawn_ is the number of lines now on the screen, which the next call
// has to take off.
void StatusBoard::redraw(bool erase_only) {
  std::string screen = take_off(drawn_);
  drawn_ = 0;
  if (!erase_only) {
    for (const auto& status : lines_) screen += status_line(status, columns_) + "\n";
    drawn_ = lines_.size();
  }
  err_ << screen << std::flush;
}

void BoardProgress::step(std::string_view, std::string_view step, std::string_view status, std::string_view) {
  board_.update(line_, [&](ReaderStatus& line) { line.stage = fmt::format("{}: {}", step, status); });
}

void BoardProgress::note(std::string_view, std::string_view text) {
  board_.update(line_, [&](ReaderStatus& line) { line.stage = std::string(text); });
}

void BoardProgress::message(std::string_view text) { board_.print(text); }

void BoardProgress::fob(std::string_view chip_uid) {
  board_.update(line_, [&](ReaderStatus& line) { line.fob = std::string(chip_uid); });
}

void BoardProgress::verdict(const Outcome& outcome) {
  board_.update(line_, [&](ReaderStatus& line) { line.verdict = verdict_text(outcome); });
}

}  // namespace vx::cli
