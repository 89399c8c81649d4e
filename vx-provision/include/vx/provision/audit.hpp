// The audit record of a run (a JSON document with the full APDU trace) and the summary the
// window shows for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vx/provision/error.hpp"
#include "vx/provision/run.hpp"

namespace vx::provision {

struct ProvisionSummary {
  std::string stage_name;  // wire name of the stage reached
  std::string failed_at;   // a failure's place: the stage name, or "validation" for the read-back
  std::string transaction_id;
  std::string fob_uid;     // lower-case hex
  std::string audit_json;
  std::string fesn;        // filled by the read-back
  std::string spid;        // filled by the read-back
  std::optional<std::string> error;
  std::optional<std::string> sleep_mode_line;
  std::size_t apdu_count = 0;
  std::optional<scp03::KeySetIdentity> keys;  // the key profile's keys the run used
  std::string source;                      // the container the fob got, when the station chose one
  std::optional<std::int64_t> journal_id;  // the operation's row in the production journal
  // Set when the journal could not record the verdict (it waits in the journal's spool):
  // a fob provisioned without its record is no plain success. The journal's reason.
  std::optional<std::string> record_error;
  // What the operator has to act on: None for a good fob, NotRecorded for one whose record
  // is missing, else the failure's kind.
  ErrorKind error_kind = ErrorKind::None;
  bool success = false;
  bool operator==(const ProvisionSummary&) const = default;
};

// The run went through and, when the fob was read back, every check passed.
[[nodiscard]] bool overall_success(const RunReport& report);

// Two-space pretty JSON, keys in their fixed order, optional keys omitted when absent.
[[nodiscard]] std::string audit_json(const RunReport& report);

// The key profile an audit record names (its "key_profile"), for whoever keeps the record
// and indexes it by the keys used; nothing for a record of keys of no profile, or no record.
[[nodiscard]] std::optional<scp03::KeySetIdentity> keys_named_in(std::string_view audit_json);

// "enabled (0x0000 → 0x0002)" or "already enabled (0x0006)".
[[nodiscard]] std::string sleep_mode_line(const SleepModeOutcome& outcome);

// Consumes the report. A run that went through but whose read-back failed is a failure with
// the validation's failure text.
[[nodiscard]] ProvisionSummary build_summary(RunReport report, const std::optional<ProvisionError>& error);

}  // namespace vx::provision
