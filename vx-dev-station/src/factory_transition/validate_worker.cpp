#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/station/validation.hpp"

namespace vx::station {
namespace {

constexpr std::string_view kLog = "vx_dev_station::factory_transition";
constexpr int kConnectAttempts = 3;

void finish_with_error(const Sender<ValidationMessage>& messages, std::string uid, std::string error) {
  ValidationResult result;
  result.uid = std::move(uid);
  result.error = std::move(error);
  messages.send(validation_msg::Finished{std::move(result)});
}

void validate_body(const std::string& reader, const Sender<ValidationMessage>& messages, const FlowDeps& deps) {
  auto session = transport::CardSession::connect_with_retry(deps.pcsc(), reader, kConnectAttempts);
  if (!session) return finish_with_error(messages, {}, "connect (card removed?): " + session.error());
  const auto uid = session->read_uid();
  if (!uid) return finish_with_error(messages, {}, "uid: " + uid.error().text());
  const std::string uid_hex = hex::encode(*uid);

  messages.send(validation_msg::Progress{"Validate", StageStatus::InProgress, {}});
  const auto report = validate_fob(*session, deps);
  if (!report) {
    messages.send(validation_msg::Progress{"Validate", StageStatus::Failed, report.error().text()});
    return finish_with_error(messages, uid_hex, report.error().text());
  }
  const auto failed = report->failed_checks();
  if (failed.empty()) {
    messages.send(validation_msg::Progress{"Validate", StageStatus::Done, "all checks passed"});
  } else {
    std::string names;
    for (const auto& name : failed) names += (names.empty() ? "" : ", ") + name;
    messages.send(validation_msg::Progress{"Validate", StageStatus::Failed, "missing " + names});
  }
  messages.send(validation_msg::Finished{validation_result(uid_hex, *report)});
}

}  // namespace

void run_validate_worker(const std::string& reader, const Sender<ValidationMessage>& messages, const FlowDeps& deps) {
  try {
    validate_body(reader, messages, deps);
  } catch (...) {
    log::error(kLog, "validate thread panicked");
    finish_with_error(messages, {}, "validate thread panicked");
  }
}

}  // namespace vx::station
