// One provisioning run: identify the fob, fetch its input, configure sleep mode, open (or
// reuse) the secure channel, deliver the payload, move to FACTORY, send the
// post-personalization commands. Never throws; always returns a report with the full trace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vx/base/secret_bytes.hpp"
#include "vx/provision/error.hpp"
#include "vx/provision/read_back_check.hpp"
#include "vx/provision/sleep_mode.hpp"
#include "vx/provision/stage.hpp"
#include "vx/provision/trace.hpp"
#include "vx/scp03/channel.hpp"
#include "vx/scp03/key_set.hpp"
#include "vx/source/provisioning_input.hpp"
#include "vx/transport/card_session.hpp"

namespace vx::provision {

// The run selects the applet and opens the channel itself with these keys.
struct StaticKeysSession {
  SecretBytes enc;
  SecretBytes mac;
};
// The caller already opened the channel on this card and read the fob's UID.
struct EstablishedSession {
  scp03::SecureChannel channel;
  Bytes uid;
};
using RunSession = std::variant<StaticKeysSession, EstablishedSession>;

struct RunOptions {
  std::size_t max_block_size = 245;
  std::uint8_t security_level = 1;
  bool skip_lifecycle = false;
  bool sleep_step = true;
};

// The run's outside inputs, replaceable so a recorded run replays exactly.
struct RunDeps {
  scp03::ChallengeSource challenge = scp03::host_challenge;
  // The static keys whose K-DEK encrypts the items flagged `encrypt` (in memory or in a
  // token); nullptr: the input's own payload_dek does. Outlives the run. These are the key
  // profile's keys the caller opened the channel with too: the report names them (label and
  // check values).
  const scp03::StaticKeySet* payload_keys = nullptr;
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

// The public objects a run wrote into the fob, kept for the read-back to be compared with.
struct WrittenObjects {
  std::optional<Bytes> spid;
  std::optional<Bytes> device_cert;
  std::optional<Bytes> ica_cert;
  std::optional<Bytes> cms_cert;
  bool operator==(const WrittenObjects&) const = default;
};

// One check of the fob's read-back after a run.
struct CheckOutcome {
  ReadBackCheck check = ReadBackCheck::Certificates;  // the record names it by check_name
  bool passed = false;
  std::string detail;  // why it failed; empty when it passed
  bool operator==(const CheckOutcome&) const = default;
};

// The read-back of the fob after the run, check by check, or why it could not be done.
struct ValidationRecord {
  std::vector<CheckOutcome> checks;
  std::optional<std::string> error;  // the validation did not complete (reconnect, transport)
  ErrorKind error_kind = ErrorKind::None;  // with `error`: why (a lifted fob, another fob, the card)
  [[nodiscard]] bool passed() const;
  // "Validation failed: {detail or check}; ..." of the checks that failed, or the error.
  [[nodiscard]] std::string failure_text() const;
  bool operator==(const ValidationRecord&) const = default;
};

struct RunReport {
  std::string transaction_id = "<unknown>";
  Bytes fob_uid;
  // Set by the caller when another fob took this one's place before the read-back.
  std::optional<std::string> found_uid;
  std::string timestamp_iso8601;
  ApduTrace apdu_trace;
  std::optional<std::string> error;
  std::optional<SleepModeOutcome> sleep_mode;
  bool failed = false;
  ProvisioningStage stage_reached = ProvisioningStage::ReadUid;
  WrittenObjects written;  // filled once the payload is on the fob
  // The key profile's keys the run used (its label and the keys' check values); nothing for
  // a run on keys of no profile (the key server's).
  std::optional<scp03::KeySetIdentity> keys;
  // Set by the caller that read the fob back; a record with it says "Success" only when the
  // validation passed too.
  std::optional<ValidationRecord> validation;
};

struct RunResult {
  RunReport report;
  std::optional<ProvisionError> error;
};

// "2026-03-01T08:05:09Z"
[[nodiscard]] std::string iso8601(std::chrono::system_clock::time_point time);

[[nodiscard]] RunResult run_with_channel(RunSession session, source::ProvisioningSource& source,
                                         transport::CardSession& card, const RunOptions& options,
                                         const RunDeps& deps = {});

}  // namespace vx::provision
