// The Journal tab's reads of the production journal: what the tab asks for, the prepared
// model that comes back (everything the drawing needs, computed on the reading thread so a
// frame costs the same whatever the journal's size), the look at whether the journal changed
// since, and how a read is started. Tests put a scripted reader in place of the thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/card_workers.hpp"
#include "core/look.hpp"
#include "vx/base/channel.hpp"
#include "vx/journal/operation.hpp"
#include "vx/journal/stats.hpp"

namespace vx::app {

inline constexpr std::size_t kLatestOperations = 200;
// The bar chart's widest span: a week of hours and the hour begun (older hours are left out).
inline constexpr std::size_t kMaxHourBars = 7 * 24 + 1;

namespace journal_read {
// The line's figures for the period and the newest operations.
struct Figures {
  journal::Period period;
  std::size_t latest = kLatestOperations;
};
// One operation with its audit record.
struct Audit {
  std::int64_t id = 0;
};
// Only the journal's stamp: whether it changed since the figures shown were read.
struct Stamp {};
}  // namespace journal_read

struct JournalReadRequest {
  std::uint64_t serial = 0;  // the tab's number for this read; the result carries it back
  std::filesystem::path journal;
  std::variant<journal_read::Figures, journal_read::Audit, journal_read::Stamp> what;
};

// What the reader's kept-open connection says of the journal: two equal stamps mean nothing
// was committed to it between them. The connection number is new for every connection the
// process opens, so stamps of different connections never look equal.
struct JournalStamp {
  std::uint64_t connection = 0;
  std::int64_t data_version = 0;
  bool operator==(const JournalStamp&) const = default;
};

// One bar of the fobs-per-hour chart; an hour without fobs is a bar of zero.
struct HourBar {
  std::string label;  // local time at the hour's start, "2024-05-01 10:00"
  std::size_t passed = 0, failed = 0;
  bool operator==(const HourBar&) const = default;
};

// One row of the newest-operations table, as shown.
struct OperationRow {
  std::int64_t id = 0;
  std::string time;  // local, "2024-05-01 10:00:03"
  std::string flow, uid, fesn, source, result, failed_at, duration;
  bool failed = false;  // failed or interrupted
  std::string search;   // lower case: chip UID, card UID, FESN, SPID, source, source path
};

struct JournalFigures {
  journal::Period period;
  std::vector<GridRow> summary;
  std::vector<HourBar> hours;    // oldest first, every hour of the period up to kMaxHourBars
  std::size_t hours_left_out = 0;  // older hours the chart has no room for
  std::size_t busiest_hour = 0;    // most fobs in one bar: the chart's scale
  std::vector<journal::StageFailures> stages;
  std::vector<float> time_histogram;  // fobs per bin
  std::string histogram_from, histogram_to;  // "3.0 s": the first bin's start, the last bin's end
  std::vector<OperationRow> latest;  // newest first
};

struct AuditRecord {
  std::int64_t id = 0;
  std::string text;  // the operation's fields, then its audit record
};

struct JournalReadResult {
  std::uint64_t serial = 0;
  std::expected<std::variant<JournalFigures, AuditRecord, JournalStamp>, std::string> value;
  // A figures read: the journal's stamp just before it read (also when the read failed);
  // nothing when none could be taken.
  std::optional<JournalStamp> read_at = {};
};

using JournalReader = std::function<WorkerStart(JournalReadRequest, Sender<JournalReadResult>)>;

// The read connection kept open between reads for the stamps (opened at the first, opened
// anew for another file or after a failure). Reads on several threads may share one.
class JournalWatch {
 public:
  JournalWatch();
  ~JournalWatch();
  JournalWatch(const JournalWatch&) = delete;
  JournalWatch& operator=(const JournalWatch&) = delete;

  [[nodiscard]] std::expected<JournalStamp, std::string> stamp(const std::filesystem::path& journal);

 private:
  struct Held;
  std::mutex mutex_;
  std::unique_ptr<Held> held_;
};

// "9.0 s", "2 min 05 s".
[[nodiscard]] std::string fob_time_text(std::int64_t ms);

// The grid rows of a summary: fobs tried, passed, failed, yields, pace, median and 95th
// percentile time per fob; a figure with nothing to divide by reads "-".
[[nodiscard]] std::vector<GridRow> summary_rows(const journal::Summary& summary);

// Every UTC hour of the period (from its start, or for all time from the first fob's hour,
// to the hour `until` lies in), the empty ones too; the newest kMaxHourBars of them.
[[nodiscard]] std::vector<HourBar> hour_bars(const journal::LineStats& stats, std::size_t* left_out = nullptr);

[[nodiscard]] OperationRow operation_row(const journal::Operation& operation);

// Everything the tab draws, from the figures and the newest operations.
[[nodiscard]] JournalFigures prepare_figures(const journal::LineStats& stats,
                                             std::span<const journal::Operation> latest);

// The read itself (opens the file read-only; a stamp through `watch`); errors are the
// journal's texts.
[[nodiscard]] JournalReadResult read_journal(const JournalReadRequest& request, JournalWatch& watch);
// The same with a watch of its own (its stamps match no other).
[[nodiscard]] JournalReadResult read_journal(const JournalReadRequest& request);

// Reads on a detached thread of their own (a reading entry in the station's record of card
// work), all with one watch; a closing station starts none.
[[nodiscard]] JournalReader thread_journal_reader();

}  // namespace vx::app
