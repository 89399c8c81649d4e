// The line's figures from plain rows (what each figure means is in stats.hpp).
#include "vx/journal/stats.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "vx/journal/period.hpp"

namespace vx::journal {
namespace {

using namespace std::chrono;

constexpr std::size_t kHistogramBins = 20;

// Operations of any other flow are dropped by counts below, so they reach none of the figures.
bool makes_a_fob(Flow flow) { return flow == Flow::Provision || flow == Flow::Production || flow == Flow::ServerDriven; }
bool ended(Result result) { return result != Result::Started; }
// An interrupted operation counts as a try but adds no time to its fob.
bool has_duration(Result result) { return result == Result::Success || result == Result::Failed; }

// The period is half-open: a row that starts exactly at since counts, one that starts exactly at
// until does not. Two adjoining periods therefore never count the same row twice.
bool counts(const StatsRow& row, const Period& period) {
  if (!makes_a_fob(row.flow) || !ended(row.result)) return false;
  if (period.since && row.started_at < *period.since) return false;
  return row.started_at < period.until;
}

// For Flow::Production a success that still carries a failed_at is not a first-attempt success.
// For the other flows the result alone decides.
bool first_attempt_success(const StatsRow& row) {
  if (row.result != Result::Success) return false;
  return row.flow != Flow::Production || row.failed_at.empty();
}

// One fob's counted operations, in time order.
struct Fob {
  // Both pointers borrow from the rows given to compute_line_stats, so a Fob must not outlive
  // them. fobs_of sets both when it creates a Fob, which is why passed() and first_pass()
  // dereference them unchecked.
  const StatsRow* first = nullptr;
  const StatsRow* last = nullptr;
  std::int64_t time_ms = 0;
  // Tells a fob whose timed operations add up to 0 ms from one that has no timed operation.
  bool timed = false;

  // The latest operation decides: failed and then success is a pass, success and then failed is
  // not.
  [[nodiscard]] bool passed() const { return last->result == Result::Success; }
  // The first operation must have succeeded at once and the last must be a success too. A fob that
  // failed, then succeeded, has passed but is no first pass.
  [[nodiscard]] bool first_pass() const { return passed() && first_attempt_success(*first); }
};

using Rows = std::vector<const StatsRow*>;

// Rows in time order; the fobs they make, in order of first appearance.
std::vector<Fob> fobs_of(const Rows& rows) {
  std::vector<Fob> fobs;
  // The keys are views of the rows' own chip_uid strings, which stay in place while this map
  // lives.
  std::unordered_map<std::string_view, std::size_t> by_uid;
  by_uid.reserve(rows.size());
  for (const StatsRow* row : rows) {
    // Starts as the index of a fob yet to be added. A row without a UID keeps it, so each such row
    // becomes a fob of its own; a known UID replaces it with the earlier index. UIDs A, none, A
    // give indexes 0, 1, 0: two fobs.
    std::size_t index = fobs.size();
    if (!row->chip_uid.empty()) {
      const auto [found, fresh] = by_uid.try_emplace(row->chip_uid, index);
      index = found->second;
    }
    if (index == fobs.size()) fobs.push_back(Fob{row, row});
    // Taken after the push_back above, which may move the vector's elements.
    Fob& fob = fobs[index];
    fob.last = row;
    if (has_duration(row->result)) {
      // A negative duration adds nothing, so it cannot shorten the time of the fob's other
      // operations.
      fob.time_ms += std::max<std::int64_t>(0, row->duration_ms);
      fob.timed = true;
    }
  }
  return fobs;
}

std::optional<double> percent(std::size_t part, std::size_t whole) {
  // With nothing tried there is no percentage, which is different from 0 %.
  if (whole == 0) return std::nullopt;
  return 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// Nearest rank: the smallest value with at least p of the values at or below it.
std::int64_t nearest_rank(const std::vector<std::int64_t>& sorted, double p) {
  // With 10 values, p = 0.5 gives rank 5 and p = 0.95 gives ceil(9.5) = 10, the largest. An even
  // count yields the lower middle value, not an average of two.
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  // Ranks start at 1, indexes at 0. The vector must not be empty, since the clamp would then have
  // its bounds reversed; summarize checks this first.
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Fobs with only interrupted operations are left out, so there may be fewer times than fobs. The
// ascending order is what nearest_rank and histogram rely on.
std::vector<std::int64_t> sorted_times(const std::vector<Fob>& fobs) {
  std::vector<std::int64_t> times;
  for (const Fob& fob : fobs) {
    if (fob.timed) times.push_back(fob.time_ms);
  }
  std::sort(times.begin(), times.end());
  return times;
}

// Expects rows in time order, with fobs and times derived from those same rows.
Summary summarize(const Rows& rows, const std::vector<Fob>& fobs, const std::vector<std::int64_t>& times,
                  const Period& period) {
  Summary s;
  s.tried = fobs.size();
  for (const Fob& fob : fobs) {
    s.passed += fob.passed() ? 1 : 0;
    s.first_pass += fob.first_pass() ? 1 : 0;
  }
  // Whatever has not passed has failed, including a fob whose last operation was interrupted.
  s.failed = s.tried - s.passed;
  s.yield_percent = percent(s.passed, s.tried);
  s.first_pass_yield_percent = percent(s.first_pass, s.tried);
  // A period with a start has a length, fobs or not; all time starts with its first fob.
  std::optional<TimePoint> start = period.since;
  if (!start && !rows.empty()) start = rows.front()->started_at;
  if (start) {
    // 30 fobs from 08:00 to 12:00 give 7.5 per hour, idle time included. A span of zero or less
    // leaves the rate unset.
    const double span_hours = duration<double, std::ratio<3600>>(period.until - *start).count();
    if (span_hours > 0) s.fobs_per_hour = static_cast<double>(s.tried) / span_hours;
  }
  // An hour is active when any counted operation started in it, retries included: starts at 08:10
  // and 08:50 make one active hour. 30 fobs over 3 such hours give 10 per active hour, however
  // long the period is.
  std::set<TimePoint> active_hours;
  for (const StatsRow* row : rows) active_hours.insert(floor<hours>(row->started_at));
  if (!active_hours.empty()) s.fobs_per_active_hour = static_cast<double>(s.tried) / static_cast<double>(active_hours.size());
  s.timed_fobs = times.size();
  if (!times.empty()) {
    s.median_ms = nearest_rank(times, 0.5);
    s.p95_ms = nearest_rank(times, 0.95);
  }
  return s;
}

// Each fob lands once, in the hour its last operation started, so the buckets add up to the
// summary's passed and failed. Hours without such an operation get no bucket.
std::vector<HourBucket> hour_buckets(const std::vector<Fob>& fobs) {
  std::map<TimePoint, std::array<std::size_t, 2>> counts;  // passed, failed
  for (const Fob& fob : fobs) {
    // Hours since the epoch: every hour in UTC, whatever the local clock did.
    const TimePoint hour = floor<hours>(fob.last->started_at);
    ++counts[hour][fob.passed() ? 0 : 1];
  }
  std::vector<HourBucket> buckets;
  buckets.reserve(counts.size());
  for (const auto& [hour, count] : counts) {
    // The map is keyed by the UTC hour, so two hours that share a local label when clocks go back
    // stay separate buckets.
    LocalTime local = local_time(hour);
    buckets.push_back(HourBucket{hour, std::move(local.label), local.utc_offset_minutes, count[0], count[1]});
  }
  return buckets;
}

// "… (attempt 2/3)" names the attempt, not the fault: the same fault reads the same.
std::string_view without_attempt(std::string_view error) {
  if (!error.ends_with(')')) return error;
  const std::size_t open = error.rfind(" (attempt ");
  if (open == std::string_view::npos) return error;
  // 10 is the length of " (attempt " and 11 adds the closing parenthesis. "timeout (attempt 2/3)"
  // leaves "2/3" here and returns "timeout".
  const std::string_view inside = error.substr(open + 10, error.size() - open - 11);
  const std::size_t slash = inside.find('/');
  // Both sides of the slash must hold something, because the digits check below is true for empty
  // text.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == inside.size()) return error;
  const auto digits = [](std::string_view text) { return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  if (!digits(inside.substr(0, slash)) || !digits(inside.substr(slash + 1))) return error;
  return error.substr(0, open);
}

std::vector<StageFailures> stage_failures(const Rows& rows) {
  struct Tally {
    std::size_t operations = 0;
    std::unordered_set<std::string_view> fobs;  // by chip UID; rows without one each count
    std::size_t fobs_without_uid = 0;
    std::map<std::string_view, std::size_t> errors;
  };
  std::map<std::string_view, Tally> stages;
  for (const StatsRow* row : rows) {
    // This tallies operations, not the final state of fobs: a failed try counts here even if the
    // fob passed later.
    if (row->result == Result::Success) continue;
    std::string_view stage = row->failed_at;
    // A failed operation that names no stage stays under the empty stage.
    if (stage.empty() && row->result == Result::Interrupted) stage = "interrupted";
    Tally& tally = stages[stage];
    ++tally.operations;
    if (row->chip_uid.empty()) {
      ++tally.fobs_without_uid;
    } else {
      tally.fobs.insert(row->chip_uid);
    }
    ++tally.errors[without_attempt(row->error)];
  }
  std::vector<StageFailures> out;
  out.reserve(stages.size());
  for (const auto& [stage, tally] : stages) {
    // Two failures of one chip at one stage are 2 operations but 1 fob. The same chip may also
    // count under other stages.
    StageFailures failures{std::string(stage), tally.operations, tally.fobs.size() + tally.fobs_without_uid, {}, 0};
    // The most common error; of equals, the first in text order (the map's order).
    for (const auto& [error, count] : tally.errors) {
      if (count > failures.top_error_operations) {
        failures.top_error = std::string(error);
        failures.top_error_operations = count;
      }
    }
    out.push_back(std::move(failures));
  }
  // The stable sort keeps stages with equal counts in name order, as the map delivered them.
  std::stable_sort(out.begin(), out.end(),
                   [](const StageFailures& a, const StageFailures& b) { return a.operations > b.operations; });
  return out;
}

// A width of 1, 2 or 5 times a power of ten, so that the range falls within kHistogramBins.
std::int64_t bin_width(std::int64_t range_ms) {
  // For a range of 4200 ms, widths 100 and 200 give 42 and 21, both too many; 500 gives 8 and is
  // returned. A range of 0 returns 1.
  for (std::int64_t scale = 1;; scale *= 10) {
    for (const std::int64_t step : {1, 2, 5}) {
      const std::int64_t width = step * scale;
      if (range_ms / width < static_cast<std::int64_t>(kHistogramBins)) return width;
    }
  }
}

// Needs ascending times. 1200, 2600 and 5400 give width 500, start 1000 and 9 bins, with 5400 in
// the last. A time on an edge belongs to the bin that begins there.
std::vector<HistogramBin> histogram(const std::vector<std::int64_t>& times) {
  if (times.empty()) return {};
  const std::int64_t width = bin_width(times.back() - times.front());
  // From the bin the fastest fob falls in: the empty stretch below it says nothing.
  const std::int64_t start = times.front() / width * width;
  std::vector<HistogramBin> bins(static_cast<std::size_t>((times.back() - start) / width) + 1);
  for (std::size_t i = 0; i < bins.size(); ++i) {
    bins[i].from_ms = start + static_cast<std::int64_t>(i) * width;
    bins[i].to_ms = bins[i].from_ms + width;
  }
  for (const std::int64_t t : times) ++bins[static_cast<std::size_t>((t - start) / width)].fobs;
  return bins;
}

// The figures of each group of rows (a station's, a reader's), in the order of their keys.
template <class Figures>
std::vector<Figures> figures_by(const Rows& rows, const Summary& line, const Period& period,
                                const std::string StatsRow::*key) {
  // A line of one station or one reader (the usual case) has the line's figures.
  if (!rows.empty() && std::all_of(rows.begin(), rows.end(), [&](const StatsRow* row) {
        return row->*key == rows.front()->*key;
      })) {
    return {Figures{rows.front()->*key, line}};
  }
  // A fob worked on in two groups is a fob in each, so the groups' tried may add up to more than
  // the line's.
  std::map<std::string_view, Rows> groups;
  // Appending keeps each group in time order, which fobs_of and summarize need.
  for (const StatsRow* row : rows) groups[row->*key].push_back(row);
  std::vector<Figures> out;
  out.reserve(groups.size());
  for (const auto& [name, group] : groups) {
    const auto fobs = fobs_of(group);
    out.push_back(Figures{std::string(name), summarize(group, fobs, sorted_times(fobs), period)});
  }
  return out;
}

ContainerFigures container_figures(const Rows& rows) {
  ContainerFigures figures;
  // These are counts of operations: a fob fetched for twice counts twice.
  for (const StatsRow* row : rows) {
    figures.fetched += row->names_container ? 1 : 0;
    figures.written += row->container_written ? 1 : 0;
    figures.written_and_passed += row->container_written && row->result == Result::Success ? 1 : 0;
    figures.usage_reports_sent += row->usage_report == UsageState::Sent ? 1 : 0;
    figures.usage_reports_pending += row->usage_report == UsageState::Pending ? 1 : 0;
  }
  return figures;
}

}  // namespace

LineStats compute_line_stats(std::span<const StatsRow> rows, const Period& period) {
  Rows counted;
  counted.reserve(rows.size());
  for (const StatsRow& row : rows) {
    if (counts(row, period)) counted.push_back(&row);
  }
  // The id settles equal start times, so which operation is a fob's first or last does not depend
  // on the input order.
  std::stable_sort(counted.begin(), counted.end(), [](const StatsRow* a, const StatsRow* b) {
    return a->started_at != b->started_at ? a->started_at < b->started_at : a->id < b->id;
  });
  const std::vector<Fob> fobs = fobs_of(counted);
  LineStats stats;
  stats.period = period;
  const std::vector<std::int64_t> times = sorted_times(fobs);
  stats.summary = summarize(counted, fobs, times, period);
  stats.containers = container_figures(counted);
  stats.hours = hour_buckets(fobs);
  stats.stages = stage_failures(counted);
  stats.stations = figures_by<StationFigures>(counted, stats.summary, period, &StatsRow::station_id);
  stats.readers = figures_by<ReaderFigures>(counted, stats.summary, period, &StatsRow::reader);
  stats.time_histogram = histogram(times);
  return stats;
}

std::expected<LineStats, std::string> line_stats(const std::filesystem::path& journal, const Period& period) {
  auto rows = read_stats_rows(journal, period);
  if (!rows) return std::unexpected(rows.error());
  return compute_line_stats(*rows, period);
}

}  // namespace vx::journal
