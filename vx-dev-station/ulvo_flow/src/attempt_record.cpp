/*
 * Keeps one journal row in step with an attempt. A begin opens the entry, note_container and
 * mark_container_written write to the journal under that entry's id while the attempt runs, and
 * finish closes the entry with the verdict. The source text noted on the way is held in the record
 * as well, because finish copies it into the summary; a summary finished without an earlier
 * note_container has an empty source. Without a journal or a row id, the two calls in between
 * succeed without writing.
 */
#include "attempt_record.hpp"

#include <fmt/format.h>

#include "log_target.hpp"
#include "vx/base/log.hpp"
#include "vx/journal/journal.hpp"
#include "vx/ulvo_flow/rows.hpp"

namespace vx::ulvo_flow::detail {


std::string entry_source(const ulvo::GeneratedContainer& container) {
  if (container.container_cid.empty()) return container.container_uuid;
  return fmt::format("{} / {}", container.container_uuid, container.container_cid);
}

std::string failed_at_stage(std::string_view row) {
  if (row == rows::kConnect) return "connect";
  if (row == rows::kInitializeScp03 || row == rows::kExternalAuthenticate) return "scp03";
  return std::string(row);
}

std::expected<AttemptRecord, std::string> AttemptRecord::begin(const station::FlowDeps& deps, const std::string& reader,
                                                               const IdentifiedFob& fob) {
  journal::OperationStart start;
  start.flow = journal::Flow::ServerDriven;
  start.reader = reader;
  start.chip_uid = fob.chip_uid;
  start.card_uid = fob.identity.card_uid;
  auto entry = station::JournalEntry::begin(deps, std::move(start));
  if (!entry) return std::unexpected(entry.error());
  return AttemptRecord(std::move(*entry), deps.journal);
}

std::expected<AttemptRecord, std::string> AttemptRecord::begin(const station::FlowDeps& deps, const std::string& reader,
                                                               const ChipUid& chip_uid) {
  auto entry = station::JournalEntry::begin(deps, journal::Flow::ServerDriven, reader, chip_uid);
  if (!entry) return std::unexpected(entry.error());
  return AttemptRecord(std::move(*entry), deps.journal);
}

std::expected<void, std::string> AttemptRecord::note_container(const ulvo::GeneratedContainer& container) {
  // Set before the journal check, so the summary still names its source when there is no journal
  // or when the note cannot be written.
  source_ = entry_source(container);
  if (!journal_ || !id()) return {};
  return journal_->note_source(*id(), source_);
}

std::expected<void, std::string> AttemptRecord::mark_container_written() {
  if (!journal_ || !id()) return {};
  return journal_->mark_container_written(*id());
}

void AttemptRecord::finish(AttemptResult& result, std::string_view row) {
  // An early error has no summary to record, so the end of the operation is put together here, and
  // only on this path does the row decide the stage.
  if (const auto* error = std::get_if<AttemptError>(&result)) {
    journal::OperationEnd end;
    end.result = journal::Result::Failed;
    end.failed_at = failed_at_stage(row);
    end.error = error->text;
    (void)entry_.finish(std::move(end));  // a failure either way; the entry logs and spools what it cannot record
    return;
  }
  auto& summary = std::get<provision::ProvisionSummary>(result);
  summary.source = source_;
  summary.journal_id = id();
  // The source and row id are filled in first because the entry records the summary as it stands
  // here. If recording fails, the outcome of the run stays in the summary, and only record_error
  // and the error kind change to show that the journal lacks the verdict.
  if (auto recorded = entry_.finish(summary); !recorded) {
    summary.record_error = recorded.error();
    summary.error_kind = station::unrecorded_kind(summary.error_kind);
  }
}

}  // namespace vx::ulvo_flow::detail
