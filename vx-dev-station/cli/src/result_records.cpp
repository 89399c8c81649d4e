#include "vx/cli/result_records.hpp"

#include <fmt/format.h>

#include "vx/station/journal_entry.hpp"

namespace vx::cli {
namespace {

std::string hex_byte(std::uint8_t value) { return fmt::format("{:02X}", value); }

OutcomeBuilder start(const RecordContext& context, bool success) {
  OutcomeBuilder builder(command_name(context.command), success);
  builder.text("reader", "reader", known(context.reader));
  return builder;
}

Outcome key_fob_outcome(const RecordContext& context, const station::KeyFobInfo& info) {
  OutcomeBuilder builder = start(context, true);
  builder.json("kind", "key_fob")
      .line("card", "key fob")
      .text("uid", "UID", known(info.chip_uid.hex()))
      .text("error", "error", std::nullopt)
      .json("chip_uid", info.chip_uid.hex())
      .text("card_uid", "card UID", known(info.card_uid.hex()))
      .text("atr", "ATR", known(info.atr))
      .text("oef_id", "OEF ID", known(info.oef_id))
      .text("key_version", "key version", hex_byte(info.key_version))
      .json("scp_id", hex_byte(info.scp_id))
      .json("i_parameter", hex_byte(info.i_parameter))
      .line("SCP", fmt::format("{:02X} (i={:02X})", info.scp_id, info.i_parameter))
      .text("sequence_counter", "sequence counter", known(info.sequence_counter))
      .json("host_challenge", nullable(known(info.host_challenge)))
      .json("card_challenge", nullable(known(info.card_challenge)))
      .json("card_cryptogram", nullable(known(info.card_cryptogram)))
      .text("scp03_status", "SCP03", known(info.scp03_status))
      .text("external_authenticate", "EXTERNAL AUTH", known(info.external_authenticate));
  return std::move(builder).build();
}

Outcome other_card_outcome(const RecordContext& context, const station::OtherCardInfo& info) {
  OutcomeBuilder builder = start(context, true);
  builder.json("kind", "other_card")
      .line("card", "other card (not a key fob)")
      .text("uid", "UID", known(info.uid))
      .text("error", "error", std::nullopt)
      .text("atr", "ATR", known(info.atr));
  return std::move(builder).build();
}

Outcome identify_error(const RecordContext& context, std::string error) {
  OutcomeBuilder builder = start(context, false);
  builder.json("kind", "error").text("uid", "UID", std::nullopt).text("error", "error", std::move(error));
  return std::move(builder).build();
}

}  // namespace

Outcome identify_outcome(const RecordContext& context, const station::NfcState& state) {
  if (const auto* fob = std::get_if<station::nfc::KeyFob>(&state)) return key_fob_outcome(context, fob->info);
  if (const auto* card = std::get_if<station::nfc::OtherCard>(&state)) return other_card_outcome(context, card->info);
  if (const auto* error = std::get_if<station::nfc::NfcError>(&state)) return identify_error(context, error->text);
  return identify_error(context, "no card was read");
}

namespace {

// A fob provisioned without its record is no plain success: the journal's spool keeps it.
std::optional<std::string> record_missing(const std::optional<std::string>& record_error) {
  if (!record_error) return std::nullopt;
  return station::record_verdict_text(*record_error);
}

// "error_kind" and "action": what the operator does with the fob. A verdict the journal could
// not take is NotRecorded; a failure always names an action.
void verdict(OutcomeBuilder& builder, bool success, station::ErrorKind kind, bool recorded) {
  using station::ErrorKind;
  if (!recorded) kind = station::unrecorded_kind(kind);
  if (!success && kind == ErrorKind::None) kind = ErrorKind::Card;
  const station::OperatorAction& next = station::operator_action(kind);
  builder.json("error_kind", kind == ErrorKind::None ? nlohmann::ordered_json(nullptr)
                                                      : nlohmann::ordered_json(next.name));
  builder.text("action", "action", std::string(next.action));
}

// The read-back rows of Validate and Production, in this order.
void add_read_back_flags(OutcomeBuilder& builder, const station::ReadBackFlags& flags) {
  builder.flag("certificates_present", "certificates", flags.certificates_present)
      .flag("chain_valid", "certificate chain", flags.chain_valid)
      .flag("fesn_present", "FESN present", flags.fesn_present)
      .flag("spid_present", "SPID present", flags.spid_present)
      .flag("signature_valid", "signature valid", flags.signature_valid);
}

}  // namespace

Outcome summary_outcome(const RecordContext& context, const provision::ProvisionSummary& summary) {
  // A fob whose verdict is not in the journal is no plain success.
  OutcomeBuilder builder = start(context, summary.success && !summary.record_error);
  builder.text("uid", "UID", known(summary.fob_uid));
  if (context.command == Command::Provision) builder.text("container", "container", context.container);
  if (context.command == Command::Ulvo) builder.flag("report_usage", "report usage", context.report_usage);
  if (summary.journal_id) builder.number("journal_id", "journal row", static_cast<std::size_t>(*summary.journal_id));
  builder.text("record_error", "journal", record_missing(summary.record_error));
  auto audit = nlohmann::ordered_json::parse(summary.audit_json, nullptr, false);
  builder.text("stage", "stage", known(summary.stage_name))
      .text("transaction_id", "transaction", known(summary.transaction_id))
      .text("error", "error", summary.error);
  if (context.command == Command::Reinstall && summary.success) {
    builder.json("error_kind", nullptr).json("action", nullptr);  // a fresh applet: no verdict on a fob
  } else {
    verdict(builder, summary.success, summary.error_kind, !summary.record_error);
  }
  builder.text("fesn", "FESN", known(summary.fesn))
      .text("spid", "SPID", known(summary.spid))
      .text("sleep_mode", "sleep mode", summary.sleep_mode_line)
      .json("apdu_count", summary.apdu_count);
  if (summary.apdu_count != 0) builder.line("APDUs", std::to_string(summary.apdu_count));
  builder.json("audit_record", audit.is_discarded() ? nlohmann::ordered_json(nullptr) : std::move(audit));
  return std::move(builder).build();
}

Outcome validation_outcome(const RecordContext& context, const station::ValidationResult& result) {
  OutcomeBuilder builder = start(context, result.passed);
  builder.text("uid", "UID", known(result.uid)).text("error", "error", result.error);
  verdict(builder, result.passed, result.error_kind, true);
  builder.text("fesn", "FESN", known(result.fesn))
      .text("spid", "SPID", known(result.spid))
      .json("passed", result.passed);
  add_read_back_flags(builder, result.read_back);
  return std::move(builder).build();
}

Outcome production_outcome(const RecordContext& context, const station::ProductionResult& result,
                           std::string_view chip_uid) {
  OutcomeBuilder builder = start(context, result.success && !result.record_error);
  builder.text("record_error", "journal", record_missing(result.record_error));
  builder.text("container", "container", context.container)
      .text("uid", "UID", known(std::string(chip_uid)))
      .text("found_uid", "found UID", known(result.found_uid))
      .text("error", "error", result.error);
  verdict(builder, result.success, result.error_kind, !result.record_error);
  builder.text("failed_at", "failed at", known(result.failed_at))
      .text("fesn", "FESN", known(result.fesn))
      .text("spid", "SPID", known(result.spid));
  add_read_back_flags(builder, result.read_back);
  builder.number("attempts", "max attempts", static_cast<std::size_t>(context.attempts));
  if (result.journal_id) builder.number("journal_id", "journal row", static_cast<std::size_t>(*result.journal_id));
  return std::move(builder).build();
}

Outcome early_failure(const RecordContext& context, std::string uid, station::ClassifiedError error) {
  switch (context.command) {
    case Command::Identify:
    case Command::Readers:
    case Command::Journal:
      return identify_error(context, std::move(error.text));
    case Command::Provision:
    case Command::Reinstall:
    case Command::Ulvo: {
      provision::ProvisionSummary summary;
      summary.fob_uid = std::move(uid);
      summary.error = std::move(error.text);
      summary.error_kind = error.kind;
      return summary_outcome(context, summary);
    }
    case Command::Validate: {
      station::ValidationResult result;
      result.uid = std::move(uid);
      result.error = std::move(error.text);
      result.error_kind = error.kind;
      return validation_outcome(context, result);
    }
    case Command::Production: {
      station::ProductionResult result;
      result.uid = std::move(uid);
      result.error = std::move(error.text);
      result.error_kind = error.kind;
      return production_outcome(context, result, result.uid);
    }
  }
  return identify_error(context, std::move(error.text));
}

}  // namespace vx::cli
