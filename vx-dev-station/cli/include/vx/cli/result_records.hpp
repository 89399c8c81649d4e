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
};

// "kind": "key_fob", "other_card" or "error"; an error state is a failed operation.
[[nodiscard]] Outcome identify_outcome(const RecordContext& context, const station::NfcState& state);
// The fob's verdict for the operator, in every fob command but identify: "error_kind" (the
// kind's stable name, null for a good fob) and "action" with its text line ("Set this fob
// aside: its keys are not this station's", "Put the fob in the good tray"); a re-install
// that went through names no action.
//
// provision, reinstall and ulvo; "audit_record" is the parsed audit JSON (null when there is none).
// A summary the journal could not record ("record_error": "provisioned, but the journal could
// not record it: {reason}") is a failed operation.
[[nodiscard]] Outcome summary_outcome(const RecordContext& context, const provision::ProvisionSummary& summary);
[[nodiscard]] Outcome validation_outcome(const RecordContext& context, const station::ValidationResult& result);
// Production names the fob by its chip UID, as the other commands do (the result carries
// the card UID the window shows).
[[nodiscard]] Outcome production_outcome(const RecordContext& context, const station::ProductionResult& result,
                                         std::string_view chip_uid);

// The command's own record for a failure before its worker ran (no reader, no card, not a
// key fob, no container folder left...).
[[nodiscard]] Outcome early_failure(const RecordContext& context, std::string uid, station::ClassifiedError error);

}  // namespace vx::cli
