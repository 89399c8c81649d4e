#include "vx/station/journal_entry.hpp"

#include <fmt/format.h>

#include "vx/base/log.hpp"

namespace vx::station {
namespace {

constexpr std::string_view kLog = "vx_dev_station::journal";

journal::KeysUsed keys_used(const scp03::KeySetIdentity& keys) {
  return {keys.label, keys.check_values.enc, keys.check_values.mac, keys.check_values.dek};
}

}  // namespace

std::expected<JournalEntry, std::string> JournalEntry::begin(const FlowDeps& deps, journal::OperationStart start) {
  if (!deps.journal_unavailable.empty()) return std::unexpected(deps.journal_unavailable);
  if (!deps.journal) return JournalEntry(nullptr, std::nullopt);
  auto id = deps.journal->begin(start);
  if (!id) {
    log::error(kLog, "{}", id.error());
    return std::unexpected(id.error());
  }
  return JournalEntry(deps.journal, *id);
}

std::expected<JournalEntry, std::string> JournalEntry::begin(const FlowDeps& deps, journal::Flow flow,
                                                             std::string reader, ChipUid chip_uid) {
  journal::OperationStart start;
  start.flow = flow;
  start.reader = std::move(reader);
  start.chip_uid = std::move(chip_uid);
  return begin(deps, std::move(start));
}

std::expected<void, std::string> JournalEntry::finish(bool success, std::string error) {
  journal::OperationEnd end;
  end.result = success ? journal::Result::Success : journal::Result::Failed;
  end.error = std::move(error);
  return finish(std::move(end));
}

std::expected<void, std::string> JournalEntry::finish(bool success, std::string error,
                                                     const scp03::KeySetIdentity& keys) {
  journal::OperationEnd end;
  end.result = success ? journal::Result::Success : journal::Result::Failed;
  end.error = std::move(error);
  end.keys = keys_used(keys);
  return finish(std::move(end));
}

std::expected<void, std::string> JournalEntry::finish(const provision::ProvisionSummary& summary) {
  journal::OperationEnd end;
  end.result = summary.success ? journal::Result::Success : journal::Result::Failed;
  end.failed_at = summary.success ? "" : summary.failed_at;
  end.error = summary.error.value_or("");
  end.fesn = summary.fesn;
  end.spid = summary.spid;
  end.audit_json = summary.audit_json;
  if (summary.keys) end.keys = keys_used(*summary.keys);
  return finish(std::move(end));
}

JournalEntry::JournalEntry(JournalEntry&& other) noexcept
    : journal_(std::move(other.journal_)), id_(other.id_), finished_(other.finished_) {
  other.finished_ = true;
}

JournalEntry::~JournalEntry() {
  if (!finished_) {
    journal::OperationEnd end;
    end.result = journal::Result::Failed;
    end.error = "the operation ended without a verdict";
    (void)finish(std::move(end));
  }
}

std::expected<void, std::string> JournalEntry::finish(journal::OperationEnd end) {
  finished_ = true;
  // The row names the keys its audit record names, whichever flow built the end.
  if (end.keys.empty()) {
    if (const auto named = provision::keys_named_in(end.audit_json)) end.keys = keys_used(*named);
  }
  if (!journal_ || !id_) return {};
  auto done = journal_->finish(*id_, end);
  if (done) return done;
  log::error(kLog, "journal row {} could not be completed: {}", *id_, done.error());
  if (auto spooled = journal_->spool_finish(*id_, end); !spooled) {
    log::error(kLog, "journal row {} could not be spooled either: {}", *id_, spooled.error());
    return std::unexpected(fmt::format("{}; {}", done.error(), spooled.error()));
  }
  return done;
}

std::string record_verdict_text(std::string_view reason) {
  return fmt::format("provisioned, but the journal could not record it: {}", reason);
}

}  // namespace vx::station
