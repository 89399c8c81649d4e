/*
 * Turns the results of the station's operations into outcome records. The public functions open a
 * record from a shared context, add the fields of their result type in output order, and close it;
 * private helpers add the parts that several records share, such as the verdict, the read-back
 * checks and the audit. Unknown values become null in the record and are left out of the text. A
 * run that fails before it has a result is given an empty one of its command's type and takes the
 * same path, so its record keeps the same keys.
 */
#include "vx/cli/result_records.hpp"

#include <fmt/format.h>

#include "vx/cli/stage_name.hpp"
#include "vx/station/journal_entry.hpp"
#include "vx/station/nfc_reader.hpp"

namespace vx::cli {
namespace {

// A run that never fetched its input names no transaction.
constexpr std::string_view kUnknownTransaction = "<unknown>";

// Two upper-case digits with a leading zero: 10 gives "0A".
std::string hex_byte(std::uint8_t value) { return fmt::format("{:02X}", value); }

// The first of two spellings of a UID that is known.
std::string_view either(std::string_view first, std::string_view second) { return first.empty() ? second : first; }

// The record opens with command, success, reader and the two UIDs. A UID from the result wins over
// the one in the context, which fills in when the result has none. The UIDs go into the record
// alone; callers add the text lines they want.
OutcomeBuilder start(const RecordContext& context, bool success, std::string_view chip_uid,
                     std::string_view card_uid) {
  OutcomeBuilder builder(command_name(context.command), success);
  builder.text("reader", "reader", known(context.reader))
      .json("chip_uid", nullable(known(std::string(either(chip_uid, context.chip_uid)))))
      .json("card_uid", nullable(known(std::string(either(card_uid, context.card_uid)))));
  return builder;
}

// "audit_record": the parsed audit JSON, null when there is none; left out with --no-audit.
void add_audit(OutcomeBuilder& builder, const RecordContext& context, std::string_view audit_json) {
  if (!context.audit) return;
  // Parsed without exceptions: empty or malformed text gives a discarded value, which is turned
  // into null here.
  auto audit = nlohmann::ordered_json::parse(audit_json, nullptr, false);
  builder.json("audit_record", audit.is_discarded() ? nlohmann::ordered_json(nullptr) : std::move(audit));
}

Outcome key_fob_outcome(const RecordContext& context, const station::KeyFobInfo& info) {
  OutcomeBuilder builder = start(context, true, info.chip_uid.hex(), info.card_uid.hex());
  // "kind" is for the record and "card" for the text, hence one json() and one line() call for the
  // same fact.
  builder.json("kind", "key_fob")
      .line("card", "key fob")
      .text("uid", "UID", known(info.chip_uid.hex()))
      .text("error", "error", std::nullopt);
  // The record already has the card UID from start(), so only the text line is added, and only
  // when there is a UID to show.
  if (!info.card_uid.empty()) builder.line("card UID", info.card_uid.hex());
  builder.text("atr", "ATR", known(info.atr))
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

// The reader's UID of a card without a card manager is its chip UID.
Outcome other_card_outcome(const RecordContext& context, const station::OtherCardInfo& info) {
  // Whether another card counts as a success depends on any_card alone. The same flag decides the
  // error further down, so a failed record has its reason and a successful one has null.
  OutcomeBuilder builder = start(context, context.any_card, info.uid, {});
  builder.json("kind", "other_card")
      .line("card", "other card (not a key fob)")
      .text("uid", "UID", known(info.uid))
      .text("error", "error", context.any_card ? std::nullopt : std::optional<std::string>(station::kNotAKeyFob))
      .text("atr", "ATR", known(info.atr));
  return std::move(builder).build();
}

// No UID is passed to start(), so "chip_uid" and "card_uid" come from the context if it knows
// them, while "uid" is null.
Outcome identify_error(const RecordContext& context, std::string error) {
  OutcomeBuilder builder = start(context, false, {}, {});
  builder.json("kind", "error").text("uid", "UID", std::nullopt).text("error", "error", std::move(error));
  return std::move(builder).build();
}

}  // namespace

// Copies what the options decide. The container and the two UIDs are not set here, since they are
// not known from the options; a caller that learns them fills them in before building an outcome.
RecordContext record_context(const CliOptions& options) {
  RecordContext context;
  context.command = options.command;
  context.reader = options.reader.value_or("");
  context.attempts = options.attempts;
  context.report_usage = options.report_usage;
  context.audit = !options.no_audit;
  context.any_card = options.any_card;
  return context;
}

// For records without a fob: both UID keys are present but null, which keeps them in line with the
// records that start() opens.
OutcomeBuilder start_record(std::string_view command, bool success) {
  OutcomeBuilder builder(command, success);
  builder.json("chip_uid", nullptr).json("card_uid", nullptr);
  return builder;
}

Outcome identify_outcome(const RecordContext& context, const station::NfcState& state) {
  if (const auto* fob = std::get_if<station::nfc::KeyFob>(&state)) return key_fob_outcome(context, fob->info);
  if (const auto* card = std::get_if<station::nfc::OtherCard>(&state)) return other_card_outcome(context, card->info);
  if (const auto* error = std::get_if<station::nfc::NfcError>(&state)) return identify_error(context, error->text);
  // Reached for a state that is none of the three above, so a read that ended without a card still
  // yields an error record.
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
  // The order matters. An unrecorded verdict changes the kind first; only then is a failure still
  // without a kind taken as Card. A recorded success of kind None passes both steps unchanged: its
  // "error_kind" is null, yet it still gets the action text for None.
  if (!recorded) kind = station::unrecorded_kind(kind);
  if (!success && kind == ErrorKind::None) kind = ErrorKind::Card;
  const station::OperatorAction& next = station::operator_action(kind);
  builder.json("error_kind", kind == ErrorKind::None ? nlohmann::ordered_json(nullptr)
                                                      : nlohmann::ordered_json(next.name));
  builder.text("action", "action", std::string(next.action));
}

// The read-back rows of Validate and Production, in this order; null when the read-back did
// not run its checks.
void add_read_back_flags(OutcomeBuilder& builder, const station::ReadBackFlags& flags) {
  // Without the checks a false flag would read as a failed check, so the value is dropped: null in
  // the record and no line, instead of "no".
  const auto checked = [&](bool value) { return flags.checked ? std::optional<bool>(value) : std::nullopt; };
  builder.flag("certificates_present", "certificates", checked(flags.certificates_present))
      .flag("chain_valid", "certificate chain", checked(flags.chain_valid))
      .flag("fesn_present", "FESN present", checked(flags.fesn_present))
      .flag("spid_present", "SPID present", checked(flags.spid_present))
      .flag("signature_valid", "signature valid", checked(flags.signature_valid));
}

// The summary's "uid" is the UID the run read: the chip UID, but the card UID in the
// server-driven flow.
bool summary_names_card_uid(Command command) { return command == Command::Ulvo; }

// A re-install names what it did in its stage text; its stage is the re-install.
std::optional<std::string> summary_stage(Command command, const std::string& stage_name) {
  // An empty stage name takes the common path below, so a re-install that failed before its first
  // stage does not claim a reset.
  if (command == Command::Reinstall && !stage_name.empty()) return "APPLET_RESET";
  return stage_json_name(stage_name);
}

}  // namespace

Outcome summary_outcome(const RecordContext& context, const provision::ProvisionSummary& summary) {
  // The run's single fob_uid goes into one UID slot and the other is passed empty, so start()
  // fills that from the context. For Ulvo the card UID slot is used, for the other commands the
  // chip UID slot.
  const bool card_uid = summary_names_card_uid(context.command);
  // A fob whose verdict is not in the journal is no plain success.
  OutcomeBuilder builder = start(context, summary.success && !summary.record_error,
                                 card_uid ? std::string_view() : summary.fob_uid,
                                 card_uid ? summary.fob_uid : std::string_view());
  builder.text("uid", "UID", known(summary.fob_uid));
  if (context.command == Command::Provision) builder.text("container", "container", context.container);
  if (context.command == Command::Ulvo) builder.flag("report_usage", "report usage", context.report_usage);
  builder.number("journal_id", "journal row", summary.journal_id);
  builder.text("record_error", "journal", record_missing(summary.record_error));
  // The record gets the stage's JSON name, the text line the stage text as the run worded it.
  builder.json("stage", nullable(summary_stage(context.command, summary.stage_name)));
  if (!summary.stage_name.empty()) builder.line("stage", summary.stage_name);
  builder.json("failed_at", nullable(stage_json_name(summary.failed_at)))
      .text("transaction_id", "transaction",
            summary.transaction_id == kUnknownTransaction ? std::nullopt : known(summary.transaction_id))
      .text("error", "error", summary.error);
  // Both keys are still written, as null, so the record keeps its shape. A failed re-install goes
  // through verdict() and gets an action like any other failure.
  if (context.command == Command::Reinstall && summary.success) {
    builder.json("error_kind", nullptr).json("action", nullptr);  // a fresh applet: no verdict on a fob
  } else {
    verdict(builder, summary.success, summary.error_kind, !summary.record_error);
  }
  // A run always sends APDUs: none counted is none known.
  builder.text("fesn", "FESN", known(summary.fesn))
      .text("spid", "SPID", known(summary.spid))
      .text("sleep_mode", "sleep mode", summary.sleep_mode_line)
      .json("apdu_count", summary.apdu_count == 0 ? nlohmann::ordered_json(nullptr)
                                                  : nlohmann::ordered_json(summary.apdu_count));
  // The count was added to the record alone, so its text line is added here, and left out when the
  // count is 0.
  if (summary.apdu_count != 0) builder.line("APDUs", std::to_string(summary.apdu_count));
  add_audit(builder, context, summary.audit_json);
  return std::move(builder).build();
}

Outcome validation_outcome(const RecordContext& context, const station::ValidationResult& result) {
  OutcomeBuilder builder = start(context, result.passed, result.uid, {});
  builder.text("uid", "UID", known(result.uid))
      .number("journal_id", "journal row", result.journal_id)
      .text("error", "error", result.error);
  // The last argument is true because a validation result carries no journal error of its own.
  verdict(builder, result.passed, result.error_kind, true);
  builder.text("fesn", "FESN", known(result.fesn))
      .text("spid", "SPID", known(result.spid))
      .json("passed", result.passed);
  add_read_back_flags(builder, result.read_back);
  add_audit(builder, context, {});  // a validation writes nothing: it has no audit record
  return std::move(builder).build();
}

// The chip UID comes from the caller, because the result's own `uid` is the card UID. "uid" in the
// record is the chip UID, and "found_uid" is what the result reports as found.
Outcome production_outcome(const RecordContext& context, const station::ProductionResult& result,
                           std::string_view chip_uid) {
  OutcomeBuilder builder = start(context, result.success && !result.record_error, chip_uid, result.uid);
  builder.text("record_error", "journal", record_missing(result.record_error));
  builder.text("container", "container", context.container)
      .text("uid", "UID", known(std::string(chip_uid)))
      .text("found_uid", "found UID", known(result.found_uid))
      .text("error", "error", result.error);
  verdict(builder, result.success, result.error_kind, !result.record_error);
  builder.json("failed_at", nullable(stage_json_name(result.failed_at)));
  // The text shows the stage as the result words it; the record has its JSON name from the line
  // before.
  if (!result.failed_at.empty()) builder.line("failed at", result.failed_at);
  builder.text("fesn", "FESN", known(result.fesn)).text("spid", "SPID", known(result.spid));
  add_read_back_flags(builder, result.read_back);
  // The number is the limit taken from the options, not the attempts this fob needed, hence the
  // "max" in the label.
  builder.number("attempts", "max attempts", static_cast<std::size_t>(context.attempts))
      .number("journal_id", "journal row", result.journal_id);
  add_audit(builder, context, result.audit_json);
  return std::move(builder).build();
}

// Fills a default result with the error and its kind and hands it to the command's own function,
// so key order, verdict and action match those of a full run. Commands without a result type of
// their own here share the identify error, which keeps the error text but drops the kind and
// `uid`.
Outcome early_failure(const RecordContext& context, std::string uid, station::ClassifiedError error) {
  switch (context.command) {
    case Command::Identify:
    case Command::Readers:
    case Command::Journal:
    case Command::Keys:
      return identify_error(context, std::move(error.text));
    case Command::Provision:
    case Command::Reinstall:
    case Command::Ulvo: {
      provision::ProvisionSummary summary;
      // summary_outcome() decides by command which UID this is: the card UID for Ulvo, else the
      // chip UID.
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
      station::ProductionResult result;  // its card UID, if known, is the context's
      result.error = std::move(error.text);
      result.error_kind = error.kind;
      // `uid` is passed as the chip UID. The result's card UID is left empty, so start() takes it
      // from the context.
      return production_outcome(context, result, uid);
    }
  }
  // The cases above all return, so this serves only a command value that none of them names.
  return identify_error(context, std::move(error.text));
}

}  // namespace vx::cli
