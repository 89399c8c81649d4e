// The line's figures from the production journal: fobs tried, passed and failed, yields,
// pace, time per fob, per-hour counts, failures by stage and a histogram of time per fob.
// compute_line_stats is pure (fixed rows in, figures out); read_stats_rows is the one read
// of the file, read-only, of the columns and the period the figures need.
//
// What the figures count:
// - Only operations that make a fob count: provision, production and server-driven
//   (validate and re-install make none), started in [since, until), and ended: success,
//   failed or interrupted. An operation still running is not counted until it ends.
// - A fob is a chip UID. A fob tried is a chip UID with at least one counted operation; an
//   operation recorded without a chip UID is a fob of its own.
// - A fob passed when its last counted operation succeeded, else it failed (failed or
//   interrupted): tried = passed + failed.
// - A fob passed first time when it passed and its first counted operation succeeded on
//   its first attempt. A production operation runs up to its attempt limit in one row and,
//   when a later attempt succeeds, keeps the stage where an earlier one failed: it succeeded
//   on its first attempt when its failed-at stage is empty. Every other flow records one
//   attempt per row (the server-driven retry is a row of its own).
// - Time per fob: the sum of the durations of the fob's counted operations that ended
//   success or failed (an interrupted one has no duration); a fob with none has no time.
//   The median and the 95th percentile are nearest-rank, so each is a time a fob took.
// - Yields are passed (first-time passed) over tried, in percent; fobs per hour is fobs
//   tried over the period's hours, the period starting at `since` or, for all time, at the
//   first counted operation; fobs per active hour is fobs tried over the UTC hours in which
//   a counted operation started. Each is empty when there is nothing to divide by.
// - Per-hour counts place each fob by the start of its last counted operation, in buckets
//   keyed by the UTC hour and labelled in local time (TZ), so an hour repeated or skipped
//   by a daylight-saving change stays its own bucket, with the label the clock showed.
// - Failures by stage count operations that ended failed or interrupted, by their failed-at
//   stage ("interrupted" for an interrupted one without a stage; empty when none was
//   recorded), with the most common error text, " (attempt n/N)" dropped.
// - Containers, counted over the same operations: fetched is an operation that names its
//   container (the server's for a server-driven one, the folder for the others); written,
//   one whose container's data went to the fob; written and passed, one of those that
//   succeeded. Usage reports are those of these operations, sent or still pending.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vx/journal/operation.hpp"

namespace vx::journal {

using TimePoint = std::chrono::system_clock::time_point;

// [since, until); no since: from the first operation on.
struct Period {
  std::optional<TimePoint> since{};
  TimePoint until{};
};

// The columns of one operation the figures need.
struct StatsRow {
  std::int64_t id = 0;
  TimePoint started_at{};
  std::string station_id{};
  std::string reader{};
  Flow flow = Flow::Production;
  std::string chip_uid{};
  Result result = Result::Started;
  std::string failed_at{}, error{};
  std::int64_t duration_ms = 0;
  bool names_container = false;    // its source is known
  bool container_written = false;
  std::optional<UsageState> usage_report{};  // the operation's usage report, when it has one
};

struct Summary {
  std::size_t tried = 0, passed = 0, failed = 0, first_pass = 0;
  std::optional<double> yield_percent{}, first_pass_yield_percent{}, fobs_per_hour{}, fobs_per_active_hour{};
  std::size_t timed_fobs = 0;  // fobs with a time: what the median and percentile are over
  std::optional<std::int64_t> median_ms{}, p95_ms{};
};

struct HourBucket {
  TimePoint utc_start{};
  std::string local_label{};  // "2024-03-31 01:00" in the local time zone
  int utc_offset_minutes = 0;  // of local time at the hour's start (east positive)
  std::size_t passed = 0, failed = 0;
};

struct StageFailures {
  std::string stage{};
  std::size_t operations = 0, fobs = 0;
  std::string top_error{};
  std::size_t top_error_operations = 0;
};

struct StationFigures {
  std::string station_id{};
  Summary summary{};
};

// Each operation counts for the reader it ran on, so a fob tried on two readers is a fob of
// each.
struct ReaderFigures {
  std::string reader{};
  Summary summary{};
};

// What became of the containers the counted operations took.
struct ContainerFigures {
  std::size_t fetched = 0, written = 0, written_and_passed = 0;
  std::size_t usage_reports_sent = 0, usage_reports_pending = 0;
  bool operator==(const ContainerFigures&) const = default;
};

// Fobs whose time per fob lies in [from_ms, to_ms).
struct HistogramBin {
  std::int64_t from_ms = 0, to_ms = 0;
  std::size_t fobs = 0;
};

struct LineStats {
  Period period{};
  Summary summary{};
  ContainerFigures containers{};
  std::vector<HourBucket> hours{};           // oldest first; hours without fobs left out
  std::vector<StageFailures> stages{};       // most operations first, then by stage
  std::vector<StationFigures> stations{};    // by station id
  std::vector<ReaderFigures> readers{};      // by reader name
  std::vector<HistogramBin> time_histogram{};  // equal widths, from the fastest fob's bin to the slowest's
};

// The figures of `rows` for `period`; rows outside the period or of other flows are left out.
[[nodiscard]] LineStats compute_line_stats(std::span<const StatsRow> rows, const Period& period);

// The operations that count for `period`, read through a read-only connection (the file
// is neither created nor changed). Errors read "production journal unavailable: ...".
[[nodiscard]] std::expected<std::vector<StatsRow>, std::string> read_stats_rows(const std::filesystem::path& journal,
                                                                                const Period& period);

// Both: the figures of the journal file for the period.
[[nodiscard]] std::expected<LineStats, std::string> line_stats(const std::filesystem::path& journal,
                                                               const Period& period);

}  // namespace vx::journal
