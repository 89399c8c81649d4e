#include "core/journal_read.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "vx/journal/format.hpp"
#include "vx/journal/period.hpp"
#include "vx/journal/read_only.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::app {
namespace {

using std::chrono::hours;

// Numbers the watch connections of the whole process.
std::atomic<std::uint64_t> watch_connections{0};

std::string percent_text(const std::optional<double>& value) {
  return value ? fmt::format("{:.1f} %", *value) : std::string("-");
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

journal::TimePoint hour_of(journal::TimePoint time) { return std::chrono::floor<hours>(time); }

// Local time with seconds: the offset is whole minutes, so the seconds are UTC's.
std::string local_seconds_text(const std::string& utc) {
  const auto time = journal::parse_utc(utc);
  if (!time) return utc;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(*time);
  const auto in_minute = (seconds - std::chrono::floor<std::chrono::minutes>(seconds)).count();
  return fmt::format("{}:{:02}", journal::local_time(*time).label, in_minute);
}

JournalReadResult read_figures(const JournalReadRequest& request, const journal_read::Figures& figures,
                               JournalWatch& watch) {
  // Before the read: a commit while it reads shows as a change at the next look (and is read
  // twice at worst), never as none.
  auto stamp = watch.stamp(request.journal);
  std::optional<JournalStamp> read_at;
  if (stamp) read_at = *stamp;
  auto stats = journal::line_stats(request.journal, figures.period);
  if (!stats) return {request.serial, std::unexpected(stats.error()), read_at};
  auto latest = journal::read_latest_operations(request.journal, figures.latest);
  if (!latest) return {request.serial, std::unexpected(latest.error()), read_at};
  return {request.serial, prepare_figures(*stats, *latest), read_at};
}

JournalReadResult read_audit(const JournalReadRequest& request, const journal_read::Audit& audit) {
  auto operation = journal::read_operation(request.journal, audit.id);
  if (!operation) return {request.serial, std::unexpected(operation.error())};
  if (!*operation) return {request.serial, std::unexpected(fmt::format("no operation {} in the journal", audit.id))};
  return {request.serial, AuditRecord{audit.id, journal::format_operation_detail(**operation)}};
}

}  // namespace

std::string fob_time_text(std::int64_t ms) {
  if (ms < 1000) return fmt::format("{} ms", ms);
  if (ms < 60'000) return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
  const std::int64_t seconds = (ms + 500) / 1000;
  return fmt::format("{} min {:02} s", seconds / 60, seconds % 60);
}

std::vector<GridRow> summary_rows(const journal::Summary& summary) {
  const auto time = [](const std::optional<std::int64_t>& ms) { return ms ? fob_time_text(*ms) : std::string("-"); };
  return {
      {"Fobs tried:", std::to_string(summary.tried), {}},
      {"Passed:", std::to_string(summary.passed), {}},
      {"Failed:", std::to_string(summary.failed), {}},
      {"Yield:", percent_text(summary.yield_percent), {}},
      {"First-pass yield:", percent_text(summary.first_pass_yield_percent), {}},
      {"Fobs per hour:", summary.fobs_per_hour ? fmt::format("{:.2f}", *summary.fobs_per_hour) : "-", {}},
      {"Median time per fob:", time(summary.median_ms), {}},
      {"95th percentile time:", time(summary.p95_ms), {}},
  };
}

std::vector<HourBar> hour_bars(const journal::LineStats& stats, std::size_t* left_out) {
  if (left_out != nullptr) *left_out = 0;
  std::optional<journal::TimePoint> first = stats.period.since;
  if (!first && !stats.hours.empty()) first = stats.hours.front().utc_start;
  if (!first || stats.period.until <= *first) return {};
  const journal::TimePoint from = hour_of(*first);
  // `until` is not in the period: an end on the hour closes the hour before it.
  const journal::TimePoint to = hour_of(stats.period.until - std::chrono::nanoseconds(1));
  const auto count = static_cast<std::size_t>(std::chrono::duration_cast<hours>(to - from).count()) + 1;
  const std::size_t shown = std::min(count, kMaxHourBars);
  if (left_out != nullptr) *left_out = count - shown;
  const journal::TimePoint start = to - hours(shown - 1);

  std::map<journal::TimePoint, const journal::HourBucket*> buckets;
  for (const auto& bucket : stats.hours) buckets.emplace(bucket.utc_start, &bucket);
  std::vector<HourBar> bars;
  bars.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    const journal::TimePoint hour = start + hours(i);
    const auto found = buckets.find(hour);
    if (found != buckets.end()) {
      bars.push_back({found->second->local_label, found->second->passed, found->second->failed});
    } else {
      bars.push_back({journal::local_time(hour).label, 0, 0});
    }
  }
  return bars;
}

OperationRow operation_row(const journal::Operation& op) {
  OperationRow row;
  row.id = op.id;
  row.time = local_seconds_text(op.started_at);
  row.flow = std::string(journal::flow_name(op.flow));
  row.uid = op.chip_uid;
  row.fesn = op.fesn;
  row.source = op.source;
  row.result = std::string(journal::result_name(op.result));
  row.failed_at = op.failed_at;
  row.failed = op.result == journal::Result::Failed || op.result == journal::Result::Interrupted;
  if (!op.ended_at.empty() && op.result != journal::Result::Interrupted) row.duration = fob_time_text(op.duration_ms);
  row.search = lower(fmt::format("{}\n{}\n{}\n{}\n{}\n{}", op.chip_uid, op.card_uid, op.fesn, op.spid, op.source,
                                 op.source_path));
  return row;
}

JournalFigures prepare_figures(const journal::LineStats& stats, std::span<const journal::Operation> latest) {
  JournalFigures figures;
  figures.period = stats.period;
  figures.summary = summary_rows(stats.summary);
  figures.hours = hour_bars(stats, &figures.hours_left_out);
  for (const auto& bar : figures.hours) figures.busiest_hour = std::max(figures.busiest_hour, bar.passed + bar.failed);
  figures.stages = stats.stages;
  for (const auto& bin : stats.time_histogram) figures.time_histogram.push_back(static_cast<float>(bin.fobs));
  if (!stats.time_histogram.empty()) {
    figures.histogram_from = fob_time_text(stats.time_histogram.front().from_ms);
    figures.histogram_to = fob_time_text(stats.time_histogram.back().to_ms);
  }
  figures.latest.reserve(latest.size());
  for (const auto& op : latest) figures.latest.push_back(operation_row(op));
  return figures;
}

struct JournalWatch::Held {
  std::filesystem::path journal;
  std::uint64_t number = 0;
  journal::ChangeWatch connection;
};

JournalWatch::JournalWatch() = default;
JournalWatch::~JournalWatch() = default;

std::expected<JournalStamp, std::string> JournalWatch::stamp(const std::filesystem::path& journal) {
  std::lock_guard lock(mutex_);
  if (held_ && held_->journal == journal) {
    if (auto version = held_->connection.data_version()) return JournalStamp{held_->number, *version};
  }
  // None yet, another file, or the connection failed (the file replaced, say): a new one.
  held_.reset();
  auto opened = journal::ChangeWatch::open(journal);
  if (!opened) return std::unexpected(opened.error());
  auto version = opened->data_version();
  if (!version) return std::unexpected(version.error());
  held_ = std::make_unique<Held>(Held{journal, watch_connections.fetch_add(1) + 1, std::move(*opened)});
  return JournalStamp{held_->number, *version};
}

JournalReadResult read_journal(const JournalReadRequest& request, JournalWatch& watch) {
  return std::visit(
      [&](const auto& what) -> JournalReadResult {
        using What = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<What, journal_read::Figures>) {
          return read_figures(request, what, watch);
        } else if constexpr (std::is_same_v<What, journal_read::Audit>) {
          return read_audit(request, what);
        } else {
          auto stamp = watch.stamp(request.journal);
          if (!stamp) return {request.serial, std::unexpected(std::move(stamp.error()))};
          return {request.serial, *stamp};
        }
      },
      request.what);
}

JournalReadResult read_journal(const JournalReadRequest& request) {
  JournalWatch watch;
  return read_journal(request, watch);
}

JournalReader thread_journal_reader() {
  auto watch = std::make_shared<JournalWatch>();
  return [watch](JournalReadRequest request, Sender<JournalReadResult> results) -> WorkerStart {
    return start_reading_worker([watch, request = std::move(request), results = std::move(results)] {
      JournalReadResult result{request.serial, std::unexpected(std::string())};
      try {
        result = read_journal(request, *watch);
      } catch (...) {
        result.value = std::unexpected(std::string("journal read failed unexpectedly"));
      }
      results.send(std::move(result));
    });
  };
}

}  // namespace vx::app
