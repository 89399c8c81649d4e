/*
 * Ties the command line to the production journal in two ways: a writable journal handed to the
 * flows that work on fobs, and a read-only one that the `journal` command lists, sums up, checks,
 * copies or exports. For the flows, a failure is stored in the dependencies instead of being
 * returned, so the caller carries on and the reason travels with them. For the command, one opened
 * journal serves whichever action was chosen; results go to `out`, notices and errors to `err`,
 * and the return value is the exit status.
 */
#include "cli_journal.hpp"

#include <memory>

#include <fmt/format.h>

#include "vx/cli/cli.hpp"
#include "journal_verify.hpp"
#include "vx/base/log.hpp"
#include "vx/journal/format.hpp"
#include "vx/journal/journal.hpp"
#include "vx/journal/listing.hpp"
#include "vx/journal/period.hpp"
#include "vx/journal/stats.hpp"
#include "vx/journal/stats_format.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::cli {
namespace {

constexpr std::string_view kLog = "vx_station_cli";

std::filesystem::path journal_path(const CliOptions& options) {
  return options.journal ? std::filesystem::path(*options.journal) : journal::default_journal_path();
}

}  // namespace

void attach_journal(const CliOptions& options, station::FlowDeps& deps, std::ostream& err) {
  auto opened = journal::Journal::open(journal_path(options), {.station_id = options.station_id.value_or("")});
  if (!opened) {
    // The function returns nothing, so this text is how the flows learn of the failure.
    // deps.journal and deps.pool stay as they were, here and when marking fails below.
    deps.journal_unavailable = opened.error();
    log::error(kLog, "{}", opened.error());
    return;
  }
  auto journal = std::make_shared<journal::Journal>(std::move(*opened));
  // Done before the journal is handed to `deps`: no operation of this run has started yet, so none
  // can be marked by mistake.
  if (auto interrupted = journal->mark_interrupted(); !interrupted) {
    deps.journal_unavailable = interrupted.error();
    return;
  } else {
    for (const auto& operation : *interrupted) {
      const std::string line =
          fmt::format("operation {} ({} on fob {}, {}) started {} was interrupted: the station stopped during it",
                      operation.id, journal::flow_name(operation.flow), operation.chip_uid,
                      operation.source.empty() ? "no container" : operation.source, operation.started_at);
      log::warn(kLog, "{}", line);
      err << "vx-station-cli: " << line << '\n';
    }
    err << std::flush;
  }
  // The move leaves the local pointer empty, so the pool has to be built from deps.journal and
  // after this line. Both then share ownership of the one journal.
  deps.journal = std::move(journal);
  deps.pool = std::make_shared<station::ContainerPool>(deps.journal);
}

int run_journal_command(const CliOptions& options, std::ostream& out, std::ostream& err,
                        std::chrono::system_clock::time_point now) {
  const auto fail = [&](const std::string& text) {
    err << "vx-station-cli: " << text << '\n' << std::flush;
    return kExitFailure;
  };
  // The readers read alone: a journal of another user, read-only to this one, will do, and a
  // mistyped path makes no journal. An operation still running in a station reads as started.
  auto opened = journal::Journal::open_read_only(journal_path(options));
  if (!opened) return fail(opened.error());
  // --since as the list and the figures both take it: a time, or back from now.
  std::optional<std::chrono::system_clock::time_point> since;
  // `now` is the caller's single clock reading. With \"8h\" the start is eight hours before it,
  // and the statistics below end at the same instant.
  if (options.since) {
    auto parsed = journal::parse_since(*options.since, now);
    if (!parsed) return fail("production journal: " + parsed.error());
    since = *parsed;
  }
  // List alone breaks out of the switch, to the listing code at the end; the other actions return
  // from their own case.
  switch (options.journal_action) {
    case CliOptions::JournalAction::Backup: {
      if (auto copied = opened->backup(options.backup_target); !copied) return fail(copied.error());
      err << "vx-station-cli: journal copied to " << options.backup_target << '\n' << std::flush;
      return kExitSuccess;
    }
    case CliOptions::JournalAction::Show: {
      auto operation = opened->get(options.journal_id);
      if (!operation) return fail(operation.error());
      // Two levels to unwrap: the outer one fails when the journal cannot be read, the inner one
      // is empty when no operation has this number. Only after both checks is `**operation` valid.
      if (!*operation) return fail(fmt::format("no operation {} in {}", options.journal_id, opened->path().string()));
      out << (options.json ? journal::format_operation_json(**operation) + "\n"
                           : journal::format_operation_detail(**operation))
          << std::flush;
      return kExitSuccess;
    }
    case CliOptions::JournalAction::Stats: {
      // The same period selects the rows and is given to the computation, so the two cannot
      // disagree about its bounds.
      const journal::Period period{since, now};
      auto rows = opened->stats_rows(period);
      if (!rows) return fail(rows.error());
      const auto stats = journal::compute_line_stats(*rows, period);
      auto text = journal::format_line_stats(stats, options.json ? "json" : options.format, options.by);
      if (!text) return fail(text.error());
      out << *text << std::flush;
      return kExitSuccess;
    }
    case CliOptions::JournalAction::Verify: return run_journal_verify(*opened, options.json, out, err);
    case CliOptions::JournalAction::Export: {
      // Opened for writing, unlike the source. parse_cli has already made sure that the target is
      // a PostgreSQL location.
      auto target = journal::Journal::open(options.export_target);
      if (!target) return fail(target.error());
      auto counts = opened->export_to(*target);
      if (!counts) return fail(counts.error());
      for (const std::string& conflict : counts->conflicts) err << "vx-station-cli: claim not copied: " << conflict << '\n';
      out << fmt::format("operations: {} copied, {} ended since, {} already there; claims: {} copied, {} already "
                         "there, {} refused; usage reports: {} copied, {} already there\n",
                         counts->operations_copied, counts->operations_ended, counts->operations_present,
                         counts->claims_copied, counts->claims_present, counts->conflicts.size(),
                         counts->usage_reports_copied, counts->usage_reports_present)
          << std::flush;
      // One refused claim is enough for a failure status, although the counts have been printed
      // and other rows may have been copied.
      return counts->conflicts.empty() ? kExitSuccess : kExitFailure;
    }
    case CliOptions::JournalAction::List: break;
  }
  journal::Query query;
  if (since) query.since = journal::format_utc(*since);
  query.uid = options.uid;
  // parse_cli accepts --limit from 0 upwards only, so a given limit cannot be negative and wrap to
  // a huge value in this cast.
  query.limit = static_cast<std::size_t>(options.limit);
  if (options.result) {
    query.result = journal::parse_result(*options.result);
    if (!query.result) return fail(fmt::format("--result takes started, success, failed or interrupted, not '{}'", *options.result));
  }
  // Written as it is read: a listing of the whole journal holds one operation at a time.
  auto writer = journal::OperationWriter::open(options.json ? "jsonl" : options.format, out);
  if (!writer) return fail(writer.error());
  if (auto listed = journal::write_listing(*opened, query, *writer); !listed) {
    // The rows already out are not the listing: the status and this line say so.
    out << std::flush;
    // With no row written the plain error is enough. Otherwise the message gives the number of
    // rows that went out, so a reader of the output knows where it was cut.
    if (writer->written() == 0) return fail(listed.error());
    return fail(fmt::format("the listing stopped after {} operations: {}", writer->written(), listed.error()));
  }
  return kExitSuccess;
}

}  // namespace vx::cli
