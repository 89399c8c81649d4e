#include "core/journal_tab.hpp"

#include <algorithm>
#include <cctype>
#include <type_traits>
#include <utility>

#include "core/log_targets.hpp"
#include "vx/base/log.hpp"
#include "vx/base/text.hpp"

namespace vx::app {
namespace {

namespace journal = station::journal;

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void apply_figures(JournalTab& tab, const JournalTab::Read& read, JournalReadResult& result) {
  // A newer request (another period, a fob finished since) makes this one stale: the read
  // asked after it shows instead.
  if (tab.figures_asked || read.period != tab.period) {
    log::debug(kAppLog, "journal read {} dropped: a newer one was asked for", read.serial);
    return;
  }
  if (!result.value) {
    tab.view = journal_view::Failed{std::move(result.value.error())};
    return;
  }
  journal_view::Shown shown{std::move(std::get<JournalFigures>(*result.value)), read.period, {}};
  shown.rows = filter_rows(shown.figures.latest, tab.filter);
  tab.view = std::move(shown);
}

void apply_audit(JournalTab& tab, const JournalTab::Read& read, JournalReadResult& result) {
  if (tab.audit_asked || tab.selected != read.audit_of) return;  // another row was clicked since
  if (!result.value) {
    tab.audit = std::unexpected(std::move(result.value.error()));
  } else {
    tab.audit = std::move(std::get<AuditRecord>(*result.value));
  }
}

void finish_read(JournalTab& tab, JournalReadResult result) {
  JournalTab::Read read = std::move(*tab.running);
  tab.running.reset();
  if (result.serial != read.serial) {
    log::debug(kAppLog, "journal read {} answered as {}: dropped", read.serial, result.serial);
    return;
  }
  if (read.audit_of) {
    apply_audit(tab, read, result);
  } else {
    apply_figures(tab, read, result);
  }
}

void take_result(JournalTab& tab, RepaintSchedule& repaint) {
  if (!tab.running) return;
  auto received = tab.running->result.try_recv();
  if (received.status == RecvStatus::Empty) {
    repaint.request_after(kJournalReadRepaint);
    return;
  }
  if (received.status == RecvStatus::Disconnected) {
    finish_read(tab, {tab.running->serial, std::unexpected(std::string(kJournalReadTerminated))});
  } else {
    finish_read(tab, std::move(*received.value));
  }
  repaint.request_now();
}

void start_read(JournalTab& tab, const JournalReadContext& context, RepaintSchedule& repaint) {
  if (tab.running || (!tab.audit_asked && !tab.figures_asked)) return;
  JournalReadRequest request{++tab.last_serial, context.journal, {}};
  std::optional<std::int64_t> audit_of;
  if (tab.audit_asked) {
    audit_of = std::exchange(tab.audit_asked, std::nullopt);
    request.what = journal_read::Audit{*audit_of};
  } else {
    tab.figures_asked = false;
    request.what = journal_read::Figures{journal::preset_period(tab.period, context.now), kLatestOperations};
  }
  auto [sender, receiver] = make_channel<JournalReadResult>();
  tab.running = JournalTab::Read{request.serial, audit_of, tab.period, std::move(receiver)};
  const std::uint64_t serial = request.serial;
  const WorkerStart started = context.reader(std::move(request), std::move(sender));
  if (!started) {
    const std::string text = "cannot read the journal: " + started.error();
    log::error(kAppLog, "{}", text);
    finish_read(tab, {serial, std::unexpected(text)});
  }
  repaint.request_after(kJournalReadRepaint);
}

}  // namespace

std::vector<std::size_t> filter_rows(std::span<const OperationRow> rows, std::string_view filter) {
  const std::string needle = lower(vx::trim_white_space(filter));
  std::vector<std::size_t> kept;
  kept.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (needle.empty() || rows[i].search.find(needle) != std::string::npos) kept.push_back(i);
  }
  return kept;
}

void ask_journal_figures(JournalTab& tab) { tab.figures_asked = true; }

void choose_journal_period(JournalTab& tab, journal::PeriodPreset period) {
  if (period == tab.period) return;
  tab.period = period;
  ask_journal_figures(tab);
}

void select_journal_operation(JournalTab& tab, std::int64_t id) {
  if (tab.selected == id) return;
  tab.selected = id;
  tab.audit.reset();
  tab.audit_asked = id;
}

void close_journal_operation(JournalTab& tab) {
  tab.selected.reset();
  tab.audit.reset();
  tab.audit_asked.reset();
}

void journal_filter_edited(JournalTab& tab) {
  if (auto* shown = std::get_if<journal_view::Shown>(&tab.view)) shown->rows = filter_rows(shown->figures.latest, tab.filter);
}

void journal_steps(JournalTab& tab, const JournalReadContext& context, RepaintSchedule& repaint) {
  take_result(tab, repaint);
  start_read(tab, context, repaint);
}

}  // namespace vx::app
