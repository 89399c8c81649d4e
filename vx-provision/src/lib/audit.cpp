/*
 * Turns a finished run's report into the JSON audit record and the summary shown to the operator.
 * build_summary renders the record through audit_json, and both take their verdict from
 * overall_success, so they agree. The caller has to put the validation and any found UID into the
 * report first, because the record is a snapshot of it. keys_named_in goes the other way and
 * recovers the key profile from a stored record.
 */
#include "vx/provision/audit.hpp"

#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vx/base/hex.hpp"

namespace vx::provision {
namespace {

using Json = nlohmann::ordered_json;

// Lower-case hex of the SHA-256 of `data`; empty when the digest cannot be made.
std::string sha256_hex(ByteView data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest returns 1 on success and sets `length`, so only the digest's own bytes are encoded
  // out of the larger buffer.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  return hex::encode(ByteView(digest.data(), length));
}

// keys_named_in looks these field names up again; a name changed in one place only would read back
// as empty text.
Json key_profile_json(const scp03::KeySetIdentity& keys) {
  Json object;
  object["label"] = keys.label;
  object["kcv_enc"] = keys.check_values.enc;
  object["kcv_mac"] = keys.check_values.mac;
  object["kcv_dek"] = keys.check_values.dek;
  return object;
}

// A validation that could not complete still lists the checks it holds, next to its error.
Json validation_json(const ValidationRecord& validation) {
  Json object;
  object["passed"] = validation.passed();
  if (validation.error) object["error"] = *validation.error;
  Json checks = Json::array();
  for (const auto& outcome : validation.checks) {
    Json check;
    check["check"] = std::string(check_name(outcome.check));
    check["passed"] = outcome.passed;
    if (!outcome.detail.empty()) check["detail"] = outcome.detail;
    checks.push_back(std::move(check));
  }
  object["checks"] = std::move(checks);
  return object;
}

// A read-back that failed: another fob in this one's place, the reason it could not be
// done, or checks that failed.
ErrorKind read_back_kind(const RunReport& report) {
  // Another fob outranks the other reasons, since whatever was read then is not this fob's.
  // `validation` is dereferenced without a test, so it must be set; build_summary calls this only
  // when it is.
  if (report.found_uid) return ErrorKind::OtherFob;
  if (report.validation->error) {
    return report.validation->error_kind == ErrorKind::None ? ErrorKind::Card : report.validation->error_kind;
  }
  return ErrorKind::ChecksFailed;
}

}  // namespace

// An empty list of checks does not pass: a read-back that checked nothing proves nothing.
bool ValidationRecord::passed() const {
  if (error || checks.empty()) return false;
  for (const auto& outcome : checks) {
    if (!outcome.passed) return false;
  }
  return true;
}

// An error hides the individual checks. Otherwise each failed check gives its detail, or its name
// when it has none, as in "Validation failed: chain; FESN". Meant for a validation that did not
// pass, since one that did would read "nothing was checked".
std::string ValidationRecord::failure_text() const {
  if (error) return "Validation failed: " + *error;
  std::string text;
  for (const auto& outcome : checks) {
    if (outcome.passed) continue;
    text +=
        (text.empty() ? "" : "; ") + (outcome.detail.empty() ? std::string(check_name(outcome.check)) : outcome.detail);
  }
  return "Validation failed: " + (text.empty() ? std::string("nothing was checked") : text);
}

// A run without a validation is judged by `failed` alone.
bool overall_success(const RunReport& report) {
  return !report.failed && (!report.validation || report.validation->passed());
}

std::string audit_json(const RunReport& report) {
  // The ordered JSON type keeps insertion order, so the assignments below fix the order of the
  // record's fields.
  Json record;
  record["transaction_id"] = report.transaction_id;
  record["fob_uid"] = hex::encode(report.fob_uid);
  if (report.found_uid) record["found_uid"] = *report.found_uid;
  record["timestamp_iso8601"] = report.timestamp_iso8601;
  record["overall_result"] = overall_success(report) ? "Success" : "Failure";
  record["stage_reached"] = std::string(variant_name(report.stage_reached));
  if (report.error) record["error"] = *report.error;
  if (report.sleep_mode) {
    Json sleep;
    sleep["before"] = report.sleep_mode->before;
    sleep["after"] = report.sleep_mode->after;
    sleep["written"] = report.sleep_mode->written;
    record["sleep_mode"] = std::move(sleep);
  }
  // What went into the fob is named by its certificate's digest; no key is ever recorded.
  if (report.written.device_cert) record["device_cert_sha256"] = sha256_hex(*report.written.device_cert);
  // The keys are named by their profile's label and their check values.
  if (report.keys) record["key_profile"] = key_profile_json(*report.keys);
  if (report.validation) record["validation"] = validation_json(*report.validation);
  Json trace = Json::array();
  for (const auto& entry : report.apdu_trace) {
    Json item;
    item["direction"] = entry.direction == Direction::Tx ? "TX" : "RX";
    item["apdu"] = trace_hex(entry);
    // Written as two decimal numbers, 90 00 as [144, 0]; commands have no status word and get
    // null.
    item["sw"] = entry.sw ? Json::array({entry.sw->first, entry.sw->second}) : Json(nullptr);
    if (entry.label) item["label"] = *entry.label;
    trace.push_back(std::move(item));
  }
  record["apdu_trace"] = std::move(trace);
  // Texts that are not valid UTF-8 (a reader's odd name inside an error) are shown with
  // replacement characters rather than dropping the record.
  return record.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<scp03::KeySetIdentity> keys_named_in(std::string_view audit_json) {
  // With exceptions turned off, text that doesn't parse yields a discarded value, which is no
  // object and so ends as nullopt.
  const Json record = Json::parse(audit_json, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto named = record.find("key_profile");
  if (named == record.end() || !named->is_object()) return std::nullopt;
  // A missing or non-text field becomes an empty string, so an incomplete profile is still
  // returned.
  const auto text = [&](const char* field) {
    const auto value = named->find(field);
    return value != named->end() && value->is_string() ? value->get<std::string>() : std::string();
  };
  return scp03::KeySetIdentity{text("label"), {text("kcv_enc"), text("kcv_mac"), text("kcv_dek")}};
}

std::string sleep_mode_line(const SleepModeOutcome& outcome) {
  // Setting bit 0002 in 0x0001 reads "enabled (0x0001 → 0x0003)".
  if (outcome.written) return fmt::format("enabled (0x{:04X} \u2192 0x{:04X})", outcome.before, outcome.after);
  return fmt::format("already enabled (0x{:04X})", outcome.before);
}

ProvisionSummary build_summary(RunReport report, const std::optional<ProvisionError>& error) {
  ProvisionSummary summary;
  summary.stage_name = std::string(wire_name(report.stage_reached));
  summary.transaction_id = report.transaction_id;
  summary.fob_uid = hex::encode(report.fob_uid);
  summary.audit_json = audit_json(report);
  // The run's own error comes first; a failed validation supplies text and kind only when there is
  // none.
  if (error) {
    summary.error = error->text();
    summary.error_kind = error->error_kind();
  }
  // With another fob found, the validation's error is taken without the "Validation failed: "
  // prefix that failure_text adds.
  if (!error && report.validation && !report.validation->passed()) {
    // Another fob found in this one's place is the verdict as it stands.
    summary.error = report.found_uid && report.validation->error ? *report.validation->error
                                                                 : report.validation->failure_text();
    summary.error_kind = read_back_kind(report);
  }
  if (report.sleep_mode) summary.sleep_mode_line = sleep_mode_line(*report.sleep_mode);
  summary.apdu_count = report.apdu_trace.size();
  summary.keys = report.keys;
  summary.success = overall_success(report);
  // After a run that completed but did not validate, stage_name still holds the last stage
  // reached, so the failure is named "validation" instead.
  if (!summary.success) summary.failed_at = report.failed ? summary.stage_name : "validation";
  return summary;
}

}  // namespace vx::provision
