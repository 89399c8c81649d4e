#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/station/fob_connection.hpp"
#include "vx/station/journal_entry.hpp"
#include "vx/station/validation.hpp"

namespace vx::station {
namespace {

constexpr std::string_view kLog = "vx_dev_station::factory_transition";
constexpr int kConnectAttempts = 3;

void finish_with_error(const Sender<ValidationMessage>& messages, std::string uid, std::string error,
                       provision::ErrorKind kind, std::optional<std::int64_t> journal_id = std::nullopt) {
  ValidationResult result;
  result.uid = std::move(uid);
  result.journal_id = journal_id;
  result.error = std::move(error);
  result.error_kind = kind;
  messages.send(validation_msg::Finished{std::move(result)});
}

void validate_body(const std::string& reader, const ChipUid& chip_uid, const Sender<ValidationMessage>& messages,
                   const FlowDeps& deps) {
  ExpectedFob fob(chip_uid);
  auto session = fob.connect(deps, reader, kConnectAttempts);
  if (!session) {
    return finish_with_error(messages, fob.chip_uid().hex(), session.error().described("connect (card removed?): "),
                             session.error().error_kind());
  }
  const std::string uid_hex = fob.chip_uid().hex();
  auto entry = JournalEntry::begin(deps, journal::Flow::Validate, reader, fob.chip_uid());
  if (!entry) return finish_with_error(messages, uid_hex, entry.error(), provision::ErrorKind::JournalUnavailable);

  messages.send(validation_msg::Progress{"Validate", StageStatus::InProgress, {}});
  const auto report = validate_fob(*session, deps);
  if (!report) {
    messages.send(validation_msg::Progress{"Validate", StageStatus::Failed, report.error().text()});
    (void)entry->finish(false, report.error().text());
    return finish_with_error(messages, uid_hex, report.error().text(), report.error().error_kind(), entry->id());
  }
  ValidationResult result = validation_result(uid_hex, *report);
  result.journal_id = entry->id();
  // The result's error may be the short word for a blank fob; the log and the journal keep
  // every check that failed.
  const std::string failures = result.passed ? std::string() : check_read_back(*report).failure_text();
  if (result.passed) {
    messages.send(validation_msg::Progress{"Validate", StageStatus::Done, "all checks passed"});
  } else {
    log::warn(kLog, "Validate: {}", failures);
    messages.send(validation_msg::Progress{"Validate", StageStatus::Failed, result.error.value_or("")});
  }
  journal::OperationEnd end;
  end.result = result.passed ? journal::Result::Success : journal::Result::Failed;
  end.failed_at = result.passed ? std::string() : "validation";
  end.error = failures;
  end.fesn = result.fesn;
  end.spid = result.spid;
  (void)entry->finish(std::move(end));
  messages.send(validation_msg::Finished{std::move(result)});
}

}  // namespace

void run_validate_worker(const std::string& reader, const Sender<ValidationMessage>& messages, const FlowDeps& deps,
                         const ChipUid& chip_uid) {
  try {
    validate_body(reader, chip_uid, messages, deps);
  } catch (...) {
    log::error(kLog, "validate thread panicked");
    finish_with_error(messages, {}, "validate thread panicked", provision::ErrorKind::Internal);
  }
}

}  // namespace vx::station
