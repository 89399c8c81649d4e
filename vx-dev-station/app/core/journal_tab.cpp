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
  tab.stamp = result.read_at;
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

// A look at the journal's stamp came back: anything committed since the figures shown were
// read brings them anew. A hidden tab ignores it (choosing the tab reads anyway), and a look
// that failed changes nothing: the figures stay, and the next look tries again.
void apply_look(JournalTab& tab, JournalReadResult& result, bool shown) {
  if (!shown) return;
  if (!result.value) {
    log::debug(kAppLog, "journal: no look at its changes: {}", result.value.error());
    return;
  }
  if (tab.stamp == std::get<JournalStamp>(*result.value)) return;
  log::debug(kAppLog, "journal: changed since its figures were read; reading them anew");
  ask_journal_figures(tab);
}

void finish_read(JournalTab& tab, JournalReadResult result, bool shown) {
  JournalTab::Read read = std::move(*tab.running);
  tab.running.reset();
  if (result.serial != read.serial) {
    log::debug(kAppLog, "journal read {} answered as {}: dropped", read.serial, result.serial);
    return;
  }
  if (read.look) {
    apply_look(tab, result, shown);
  } else if (read.audit_of) {
    apply_audit(tab, read, result);
  } else {
    apply_figures(tab, read, result);
  }
}

// A read's queue wakes the window when its result comes (or its thread ends). A look's does
// not: a journal that did not change has nothing to show, and one that did is read anew (and
// that read wakes the window), so its answer waits for the next frame that comes anyway.
void take_result(JournalTab& tab, bool shown, RepaintSchedule& repaint) {
  if (!tab.running) return;
  const bool look = tab.running->look;
  auto received = tab.running->result.try_recv();
  if (received.status == RecvStatus::Empty) {
    if (look) repaint.request_after(kSpinnerFrame);
    return;
  }
  if (received.status == RecvStatus::Disconnected) {
    finish_read(tab, {tab.running->serial, std::unexpected(std::string(kJournalReadTerminated))}, shown);
  } else {
    finish_read(tab, std::move(*received.value), shown);
  }
  if (!look) repaint.request_now();
}

// When the next look is due: a second after the last figures read or look began (at once if
// the clock went back).
std::chrono::milliseconds until_next_look(const JournalTab& tab, journal::TimePoint now) {
  if (!tab.looked_at || now < *tab.looked_at) return std::chrono::milliseconds(0);
  const auto left = *tab.looked_at + kJournalLookInterval - now;
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
}

void start_read(JournalTab& tab, const JournalReadContext& context, RepaintSchedule& repaint) {
  if (tab.running) return;
  JournalReadRequest request{tab.last_serial + 1, context.journal, {}};
  std::optional<std::int64_t> audit_of;
  bool look = false;
  if (tab.audit_asked) {
    audit_of = std::exchange(tab.audit_asked, std::nullopt);
    request.what = journal_read::Audit{*audit_of};
  } else if (tab.figures_asked) {
    tab.figures_asked = false;
    tab.looked_at = context.now;
    request.what = journal_read::Figures{journal::preset_period(tab.period, context.now), kLatestOperations};
  } else if (!context.shown) {
    return;
  } else if (const auto wait = until_next_look(tab, context.now); wait.count() > 0) {
    // A frame then, but none sooner than the spinners' next: a look may come that much late,
    // and the tab adds no frames of its own.
    repaint.request_after(std::max(wait, kSpinnerFrame));
    return;
  } else {
    look = true;
    tab.looked_at = context.now;
    request.what = journal_read::Stamp{};
  }
  tab.last_serial = request.serial;
  auto [sender, receiver] = make_channel<JournalReadResult>(look ? Waker{} : context.waker);
  tab.running = JournalTab::Read{request.serial, audit_of, tab.period, std::move(receiver), look};
  const std::uint64_t serial = request.serial;
  const WorkerStart started = context.reader(std::move(request), std::move(sender));
  if (!started) {
    const std::string text = "cannot read the journal: " + started.error();
    if (look) {
      log::debug(kAppLog, "{}", text);
    } else {
      log::error(kAppLog, "{}", text);
    }
    finish_read(tab, {serial, std::unexpected(text)}, context.shown);
  }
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
  take_result(tab, context.shown, repaint);
  start_read(tab, context, repaint);
}

}  // namespace vx::app
