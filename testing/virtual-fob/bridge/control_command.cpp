/*
 * Turns one line of text into a ControlCommand, or into an error text meant for the sender. The
 * line is cut into words, the first word chooses the branch, and small parsers check the UID,
 * counts and delays. Fields that the line does not give stay unset, so that the caller can put its
 * own defaults there. LineSplitter stands before this step: it cuts buffered input into lines and
 * tells when one is longer than allowed.
 */
#include "control_command.hpp"

#include <charconv>

#include <fmt/format.h>

#include "vfob/fob_config.hpp"
#include "vfob/hex.hpp"

namespace vxbridge {
namespace {

// Runs of blanks and tabs count as one separator, so no word is empty. The views point into line,
// which must outlive them.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto start = line.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    const auto end = line.find_first_of(" \t", start);
    words.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    pos = end == std::string_view::npos ? line.size() : end;
  }
  return words;
}

std::expected<std::vector<std::uint8_t>, std::string> parse_uid(std::string_view text) {
  auto uid = vfob::parse_hex(text);
  if (!uid) {
    // The text names both forms because the caller tries the set-up names first and comes here
    // only when none fits.
    return std::unexpected(fmt::format("bad UID '{}': not hex, nor the name of a set-up", text));
  }
  if (!vfob::is_valid_uid_length(uid->size())) {
    return std::unexpected(fmt::format("bad UID '{}': must be 4, 7 or 10 bytes", text));
  }
  return *uid;
}

std::expected<std::size_t, std::string> parse_count(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, as from_chars stops at the x of "12x" and reports
  // success. A minus sign or a number too large for size_t sets ec.
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0) {
    return std::unexpected(fmt::format("bad count '{}': want a number >= 1", text));
  }
  return value;
}

std::expected<std::chrono::milliseconds, std::string> parse_delay(std::string_view keyword, std::string_view text) {
  // Signed, so that "-5" is read as a number and then refused by the range check. Unlike a count,
  // 0 is allowed here.
  long long value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 0 || value > kMaxSwapDelay.count()) {
    return std::unexpected(
        fmt::format("bad {} '{}': want milliseconds from 0 to {}", keyword, text, kMaxSwapDelay.count()));
  }
  return std::chrono::milliseconds(value);
}

bool is_swap_timing(std::string_view word) { return word == "gap" || word == "after" || word == "at-apdu"; }

// keyword: one of is_swap_timing's words; value: the word after it.
std::expected<void, std::string> parse_swap_timing(std::string_view keyword, std::string_view value,
                                                   ControlCommand& command) {
  const auto twice = [&] { return std::unexpected(fmt::format("'{}' given twice", keyword)); };
  if (keyword == "at-apdu") {
    if (command.lift_at_apdu) return twice();
    auto count = parse_count(value);
    if (!count) return std::unexpected(count.error());
    command.lift_at_apdu = *count;
    return {};
  }
  // A reference to the optional itself, so one piece of code both finds a repeated keyword and
  // stores the value for gap and after.
  auto& field = keyword == "gap" ? command.gap : command.lift_after;
  if (field) return twice();
  auto delay = parse_delay(keyword, value);
  if (!delay) return std::unexpected(delay.error());
  field = *delay;
  return {};
}

}  // namespace

std::expected<ControlCommand, std::string> parse_control_command(std::string_view line) {
  using Kind = ControlCommand::Kind;
  // Lines ending in CR LF arrive with the CR still on them, and it would otherwise become part of
  // the last word.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto words = split_words(line);
  if (words.empty()) return std::unexpected("empty command");
  const std::string_view verb = words[0];
  const std::size_t args = words.size() - 1;
  // Counts the words after the verb. place and swap do not use it, as their words may come in
  // varying number and order.
  const auto arity = [&](std::size_t min, std::size_t max) -> std::expected<void, std::string> {
    if (args < min || args > max) {
      return std::unexpected(fmt::format("wrong number of arguments for '{}'", verb));
    }
    return {};
  };

  ControlCommand command;
  if (verb == "place" || verb == "swap") {
    const bool swap = verb == "swap";
    command.kind = swap ? Kind::kSwap : Kind::kPlace;
    std::size_t fob_words = 0;  // UID and set-up
    // Words are taken in any order. In "swap gap 50 04a1b2c3" the word gap takes 50 with it, and
    // 04a1b2c3 is then read as the UID.
    for (std::size_t w = 1; w < words.size(); ++w) {
      if (is_swap_timing(words[w])) {
        if (!swap) return std::unexpected(fmt::format("'{}' is for swap only", words[w]));
        if (w + 1 == words.size()) return std::unexpected(fmt::format("'{}' needs a number", words[w]));
        if (auto ok = parse_swap_timing(words[w], words[w + 1], command); !ok) return std::unexpected(ok.error());
        // Skips the value just used; without this the 50 of "gap 50" would be read again as a UID.
        ++w;
        continue;
      }
      if (++fob_words > 2) return std::unexpected(fmt::format("wrong number of arguments for '{}'", verb));
      // Set-up names are tried before hex, so a word that could be both is a set-up.
      if (const auto setup = vfob::parse_fob_setup(words[w])) {
        if (command.setup) return std::unexpected(fmt::format("two set-ups for '{}'", verb));
        command.setup = *setup;
        continue;
      }
      auto uid = parse_uid(words[w]);
      if (!uid) return std::unexpected(uid.error());
      if (command.uid) return std::unexpected(fmt::format("two UIDs for '{}'", verb));
      command.uid = std::move(*uid);
    }
    // Checked after the loop because the two may come in either order. gap goes with either of
    // them, since it only sets the pause after the lift.
    if (command.lift_after && command.lift_at_apdu) {
      return std::unexpected("'after' and 'at-apdu' exclude each other: the fob is lifted once");
    }
    return command;
  }
  if (verb == "lift" || verb == "status" || verb == "quit" || verb == "clear-faults" || verb == "put-back" ||
      verb == "stats" || verb == "clear-stats") {
    if (auto ok = arity(0, 0); !ok) return std::unexpected(ok.error());
    command.kind = verb == "lift"          ? Kind::kLift
                   : verb == "status"      ? Kind::kStatus
                   : verb == "quit"        ? Kind::kQuit
                   : verb == "put-back"    ? Kind::kPutBack
                   : verb == "stats"       ? Kind::kStats
                   : verb == "clear-stats" ? Kind::kClearStats
                                           : Kind::kClearFaults;
    return command;
  }
  if (verb == "slow") {
    if (auto ok = arity(1, 1); !ok) return std::unexpected(ok.error());
    // The number is a delay in milliseconds here, but it follows the rule for counts, so "slow 0"
    // is refused; clear-faults ends the delay.
    auto count = parse_count(words[1]);
    if (!count) return std::unexpected(count.error());
    command.kind = Kind::kSlow;
    command.count = *count;
    return command;
  }
  if (verb == "mute-after" || verb == "fail-at") {
    const bool fail = verb == "fail-at";
    // fail-at needs a count and a status word, mute-after only a count.
    if (auto ok = arity(fail ? 2 : 1, fail ? 2 : 1); !ok) return std::unexpected(ok.error());
    auto count = parse_count(words[1]);
    if (!count) return std::unexpected(count.error());
    command.kind = fail ? Kind::kFailAt : Kind::kMuteAfter;
    command.count = *count;
    if (fail) {
      const auto sw = vfob::parse_hex(words[2]);
      if (!sw || sw->size() != 2) {
        return std::unexpected(fmt::format("bad status word '{}': want 4 hex digits", words[2]));
      }
      // The first byte is the high one: "6a82" gives 0x6A << 8 | 0x82 = 0x6A82.
      command.sw = static_cast<std::uint16_t>((*sw)[0] << 8 | (*sw)[1]);
    }
    return command;
  }
  return std::unexpected(fmt::format("unknown command '{}'", verb));
}

std::optional<std::string> LineSplitter::next() {
  const auto newline = buffer_.find('\n');
  // A line of exactly max_length_ characters passes. A longer one stays in the buffer and blocks
  // those behind it, so a caller that gets nothing should ask overflowed() whether to wait for
  // more input.
  if (newline == std::string::npos || newline > max_length_) return std::nullopt;
  std::string line = buffer_.substr(0, newline);
  buffer_.erase(0, newline + 1);
  return line;
}

bool LineSplitter::overflowed() const {
  const auto newline = buffer_.find('\n');
  // Without a newline the whole buffer is the line so far, so excess shows before its end arrives.
  // With a limit of 4, "abcd" is still within it and "abcde" is not.
  return newline == std::string::npos ? buffer_.size() > max_length_ : newline > max_length_;
}

std::string LineSplitter::take_rest() {
  std::string rest;
  // The swap leaves buffer_ empty for certain, which a plain move would not promise. What is
  // returned may still hold newlines, as nothing is split here.
  rest.swap(buffer_);
  return rest;
}

}  // namespace vxbridge
