/*
 * Converts between system_clock time points and ISO-8601 text in UTC. parse_utc() drives a Scanner
 * whose single cursor moves on as each number or separator is taken, so its calls must follow the
 * order of the text. It takes a date alone, or a date with hours and minutes, then optional
 * seconds, fraction and zone; anything left over gives nullopt. format_utc() writes one fixed
 * form, with milliseconds and a Z.
 */
#include "vx/journal/time_text.hpp"

#include <cstddef>

#include <fmt/format.h>

namespace vx::journal {
namespace {

using namespace std::chrono;

// Reads the fixed-width numbers and separators of an ISO-8601 time left to right.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // The cursor and out change only once all the digits have been read, so a failed call leaves
  // both as they were.
  bool number(std::size_t digits, int& out) {
    if (text_.size() - pos_ < digits) return false;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += digits;
    out = value;
    return true;
  }
  bool accept(std::string_view any_of) {
    if (pos_ < text_.size() && any_of.find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool done() const { return pos_ == text_.size(); }

  // Digits after the decimal mark, as milliseconds (further digits are dropped).
  bool fraction(int& millis) {
    int scale = 100;
    std::size_t count = 0;
    millis = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      millis += (text_[pos_] - '0') * scale;
      // The scale reaches 0 after the third digit, so later digits are consumed but add nothing:
      // "5" gives 500 and "1239" gives 123.
      scale /= 10;
      ++pos_;
      ++count;
    }
    return count > 0;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string format_utc(system_clock::time_point time) {
  // floor goes towards the earlier time, so a moment before 1970 still gets a time of day that is
  // not negative: 1 ms before the epoch prints as 1969-12-31T23:59:59.999Z.
  const auto millis = floor<milliseconds>(time);
  const auto day = floor<days>(millis);
  const year_month_day date{day};
  const hh_mm_ss clock{millis - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::optional<system_clock::time_point> parse_utc(std::string_view text) {
  Scanner scan(text);
  int y = 0, mo = 0, d = 0;
  if (!scan.number(4, y) || !scan.accept("-") || !scan.number(2, mo) || !scan.accept("-") || !scan.number(2, d)) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Digits alone do not make a date: 2023-02-29 is refused here, where sys_days would turn it into
  // March 1.
  if (!date.ok()) return std::nullopt;
  system_clock::time_point time{sys_days{date}};
  if (scan.done()) return time;

  int h = 0, mi = 0, s = 0, ms = 0;
  if (!scan.accept("Tt ") || !scan.number(2, h) || !scan.accept(":") || !scan.number(2, mi)) return std::nullopt;
  if (scan.accept(":")) {
    if (!scan.number(2, s)) return std::nullopt;
    if (scan.accept(".,") && !scan.fraction(ms)) return std::nullopt;
  }
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  time += hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};

  if (scan.accept("Zz")) return scan.done() ? std::optional(time) : std::nullopt;
  const char sign = scan.peek();
  if (sign == '+' || sign == '-') {
    scan.accept("+-");
    int oh = 0, om = 0;
    if (!scan.number(2, oh)) return std::nullopt;
    // The colon is optional, the offset's minutes are not: +0200 and +02:00 both pass, +02 does
    // not.
    scan.accept(":");
    if (!scan.number(2, om) || oh > 23 || om > 59) return std::nullopt;
    // 12:00+02:00 becomes 10:00 UTC, and 12:00-02:00 becomes 14:00 UTC.
    const minutes offset = hours{oh} + minutes{om};
    // Local time = UTC + offset.
    time -= sign == '+' ? offset : -offset;
  }
  // A time with no zone is taken as UTC.
  return scan.done() ? std::optional(time) : std::nullopt;
}

}  // namespace vx::journal
