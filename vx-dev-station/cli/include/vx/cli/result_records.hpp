// The outcome of each command's result (identification, provisioning or re-install summary,
// validation, production), and the same shapes for a failure before the worker ran.
#pragma once

#include <optional>
#include <string>

#include "vx/cli/cli_options.hpp"
#include "vx/cli/outcome.hpp"
#include "vx/provision/audit.hpp"
#include "vx/station/nfc_state.hpp"
#include "vx/station/operator_action.hpp"
#include "vx/station/production.hpp"
#include "vx/station/validation.hpp"

namespace vx::cli {

// Where an operation ran and with what.
struct RecordContext {
  Command command = Command::Identify;
  std::string reader;                     // empty: not known
  std::optional<std::string> container;   // provision and production
  int attempts = 0;                       // production
  bool report_usage = false;              // ulvo
  bool audit = true;                      // the line carries the audit record (not with --no-audit)
  bool any_card = false;                  // identify: a card that is no key fob is no failure
  // The card's UIDs as the command learnt them before its result (identification, the
  // server-driven flow's connection); empty: not known. A result that names one wins.
  std::string chip_uid{};
  std::string card_uid{};
};

// The context the options give (reader as named, no container yet).
[[nodiscard]] RecordContext record_context(const CliOptions& options);

// Every line: "command", "success", "reader", then "chip_uid" and "card_uid" (null when not
// known) and the deprecated "uid", which keeps the meaning it had in each command (the chip
// UID, but the card UID in ulvo). Every card command's line (provision, validate, reinstall,
// production, ulvo) carries "journal_id" and, unless left out, "audit_record" (null when
// there is none). A stage ("failed_at", "stage") is spelt as stage_name.hpp says; a check
// that was not run is null.
//
// identify: "kind": "key_fob", "other_card" or "error"; an error state is a failed operation,
// and so is another card unless `any_card`.
[[nodiscard]] Outcome identify_outcome(const RecordContext& context, const station::NfcState& state);

// The fob's verdict for the operator, in every fob command but identify: "error_kind" (the
// kind's stable name, null for a good fob) and "action" with its text line ("Set this fob
// aside: its keys are not this station's", "Put the fob in the good tray"); a re-install
// that went through names no action.
//
// provision, reinstall and ulvo; "audit_record" is the parsed audit JSON.
// A summary the journal could not record ("record_error": "provisioned, but the journal could
// not record it: {reason}") is a failed operation.
[[nodiscard]] Outcome summary_outcome(const RecordContext& context, const provision::ProvisionSummary& summary);
[[nodiscard]] Outcome validation_outcome(const RecordContext& context, const station::ValidationResult& result);
// Production names the fob by its chip UID, as the other commands do (the result carries
// the card UID the window shows).
[[nodiscard]] Outcome production_outcome(const RecordContext& context, const station::ProductionResult& result,
                                         std::string_view chip_uid);

// The command's own record for a failure before its worker ran (no reader, no card, not a
// key fob, no container folder left...). `uid`: the deprecated "uid" field's value.
[[nodiscard]] Outcome early_failure(const RecordContext& context, std::string uid, station::ClassifiedError error);

// A line about no card (readers, ulvo --resend-usage): "command", "success", and its UIDs null.
[[nodiscard]] OutcomeBuilder start_record(std::string_view command, bool success);

}  // namespace vx::cli
