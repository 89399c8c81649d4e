// The Journal tab's state: the chosen period, the newest figures read, the filter over the
// newest operations, the chosen operation's audit record, and the one read in flight. Reads
// are asked for (the tab chosen, the period changed, a fob finished, a row clicked) and
// started one at a time; a read asked while one runs starts after it, and a result is
// applied only when nothing newer of its kind was asked meanwhile. While the tab is shown it
// also looks about once a second whether anything was committed to the journal since its
// figures were read (by another process, or by this station's own writer) and reads them
// anew when so; hidden, it looks at nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/journal_read.hpp"
#include "core/repaint.hpp"
#include "vx/journal/period.hpp"

namespace vx::app {

inline constexpr std::string_view kJournalReadTerminated = "the journal read ended without a result";
// How often the shown tab looks whether the journal changed.
inline constexpr std::chrono::seconds kJournalLookInterval{1};

// What the tab shows of the newest figures read applied.
namespace journal_view {
struct NotRead {};  // nothing applied yet
struct Failed {     // the newest read failed
  std::string error;
};
struct Shown {  // the newest read's figures
  JournalFigures figures;
  journal::PeriodPreset period = journal::PeriodPreset::Shift;  // they are for
  std::vector<std::size_t> rows;  // the rows of figures.latest the filter keeps, in order
};
}  // namespace journal_view
using JournalView = std::variant<journal_view::NotRead, journal_view::Failed, journal_view::Shown>;

struct JournalTab {
  journal::PeriodPreset period = journal::PeriodPreset::Shift;
  std::string filter;

  JournalView view = journal_view::NotRead{};

  // The clicked operation and, once read, its record or why it could not be read.
  std::optional<std::int64_t> selected;
  std::optional<std::expected<AuditRecord, std::string>> audit;

  // Reads asked for and not started yet.
  bool figures_asked = false;
  std::optional<std::int64_t> audit_asked;

  struct Read {
    std::uint64_t serial = 0;
    std::optional<std::int64_t> audit_of;  // nothing: a figures read (or a look)
    journal::PeriodPreset period = journal::PeriodPreset::Shift;
    Receiver<JournalReadResult> result;
    bool look = false;  // only the journal's stamp
  };
  std::optional<Read> running;
  std::uint64_t last_serial = 0;

  // The journal's stamp when the figures shown (or their failure) were read, and when the tab
  // last started a figures read or a look.
  std::optional<JournalStamp> stamp;
  std::optional<journal::TimePoint> looked_at;

  // The figures shown, else null.
  [[nodiscard]] const journal_view::Shown* shown() const { return std::get_if<journal_view::Shown>(&view); }
  [[nodiscard]] const JournalFigures* figures() const { return shown() != nullptr ? &shown()->figures : nullptr; }
  // Why the newest read failed; empty when it did not.
  [[nodiscard]] std::string_view error() const {
    const auto* failed = std::get_if<journal_view::Failed>(&view);
    return failed != nullptr ? std::string_view(failed->error) : std::string_view();
  }

  // A figures or audit read runs (a look at the stamp is no read the operator waits for).
  [[nodiscard]] bool reading() const { return running && !running->look; }
  // A read runs or is asked for.
  [[nodiscard]] bool busy() const { return running || figures_asked || audit_asked; }
};

// The rows whose chip UID, card UID, FESN, SPID, source or source path holds `filter`
// (case-insensitive; blanks around it ignored); all of them for an empty filter.
[[nodiscard]] std::vector<std::size_t> filter_rows(std::span<const OperationRow> rows, std::string_view filter);

// New figures wanted (the tab chosen, a fob finished, the Refresh button).
void ask_journal_figures(JournalTab& tab);
// Another period: its figures are asked for; a read of the old one still running is dropped.
void choose_journal_period(JournalTab& tab, journal::PeriodPreset period);
// A row clicked: its audit record is asked for.
void select_journal_operation(JournalTab& tab, std::int64_t id);
// The operation's window closed.
void close_journal_operation(JournalTab& tab);
// The filter text changed.
void journal_filter_edited(JournalTab& tab);

// What a read needs from outside the tab.
struct JournalReadContext {
  const JournalReader& reader;
  std::filesystem::path journal;
  journal::TimePoint now;
  bool shown = false;  // the tab is on screen: it looks for changes
  Waker waker = {};    // for the reads' queues
};

// One frame: takes the running read's result if it came, then starts the next read asked
// for, an audit record before figures, else (shown) a look at the journal's stamp when one is
// due, else asks for the frame that makes the next one due.
void journal_steps(JournalTab& tab, const JournalReadContext& context, RepaintSchedule& repaint);

}  // namespace vx::app
