// Fob validation: read the three certificates, the FESN and the SPID back from the applet,
// have the fob sign a fresh challenge (GENERAL AUTHENTICATE) and verify that ECDSA P-256
// signature with the key of the fob's own device certificate.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vx/base/bytes.hpp"
#include "vx/base/channel.hpp"
#include "vx/base/uid.hpp"
#include "vx/provision/error_kind.hpp"
#include "vx/provision/read_back_check.hpp"
#include "vx/provision/run.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/transport/card_session.hpp"

namespace vx::station {

enum class SignatureStatus : std::uint8_t { Invalid, Valid, NotChecked };

struct ValidationReport {
  std::optional<Bytes> device_cert;
  std::optional<Bytes> ica_cert;
  std::optional<Bytes> cms_cert;
  std::optional<Bytes> fesn;
  std::optional<Bytes> spid;
  SignatureStatus signature = SignatureStatus::NotChecked;
  std::optional<std::string> signature_detail;
  // The first read that got no answer at all (the fob left the field, or went mute): the
  // read-back did not complete, whatever its checks say. A refusal is no interruption.
  std::optional<transport::TransportError> interrupted;

  // The checks of check_read_back without a run that failed (certificates, chain, FESN,
  // SPID, signature, in that order); empty when it passes.
  [[nodiscard]] std::vector<provision::ReadBackCheck> failed_checks() const;
  [[nodiscard]] bool passes() const { return failed_checks().empty(); }
  // No certificate and no SPID: nothing a provisioning writes is on the fob.
  [[nodiscard]] bool nothing_provisioned() const { return !device_cert && !ica_cert && !cms_cert && !spid; }
};

struct ValidationError {
  enum class Kind : std::uint8_t { CardRejected, Transport, ChainingLoop };
  // The read-back commands whose refusal ends it.
  enum class Command : std::uint8_t { SelectApplet, GetCertificate };
  Kind kind = Kind::Transport;
  Command command = Command::SelectApplet;  // CardRejected: the command refused
  std::uint8_t sw1 = 0;
  std::uint8_t sw2 = 0;
  std::string transport;  // Transport: the transport error's text
  transport::TransportError::Kind transport_kind = transport::TransportError::Kind::Io;  // Transport only

  // "SELECT VX", "GET CERTIFICATE": the command as the error text names it.
  [[nodiscard]] static std::string_view command_label(Command command);
  [[nodiscard]] std::string text() const;
  // No applet (SELECT VX answered 6A 82): NotProvisioned; the card lost: FobLifted; else Card.
  [[nodiscard]] provision::ErrorKind error_kind() const;
};

// UTF-8 with invalid sequences replaced by U+FFFD; nothing gives "".
[[nodiscard]] std::string value_text(const std::optional<Bytes>& value);

// The uncompressed P-256 point found by scanning the certificate for the curve identifier
// followed by a BIT STRING 03 42 00 04; nothing when there is none.
[[nodiscard]] std::optional<Bytes> find_public_key(ByteView device_cert);

// True when `signature` (r ‖ s, 64 bytes) is a valid ECDSA P-256 / SHA-256 signature of
// `message` by the uncompressed point `public_key`.
[[nodiscard]] bool verify_p256(ByteView public_key, ByteView message, ByteView signature);

// device certificate → ICA → CMS root, by OpenSSL: the root given is the only trust anchor,
// validity dates are not checked. The error names what is wrong.
[[nodiscard]] std::expected<void, std::string> verify_certificate_chain(ByteView device_cert, ByteView ica_cert,
                                                                       ByteView cms_cert);

// Every check of a read-back, in order: certificates (all three read), chain (through the ICA
// and root the run wrote, else those read), device certificate (equal to the one written;
// only after a run that wrote one), FESN (read), SPID (read, and equal to the one written),
// signature. `written`: what the run wrote, or null for validation on its own.
[[nodiscard]] provision::ValidationRecord check_read_back(const ValidationReport& report,
                                                        const provision::WrittenObjects* written = nullptr);

[[nodiscard]] std::expected<ValidationReport, ValidationError> validate_fob(transport::CardSession& session,
                                                                           const FlowDeps& deps = {});

// A fob read back after a run: the verdict of every check and the values read.
struct RunReadBack {
  provision::ValidationRecord record;
  std::string fesn;  // as read, for display
  std::string spid;
};

// Validates the fob on `session` against what the run wrote. A validation that could not be
// completed (the card refused a read, the transport failed) is the record's error.
[[nodiscard]] RunReadBack read_back_after_run(transport::CardSession& session, const provision::WrittenObjects& written,
                                              const FlowDeps& deps);

class ExpectedFob;
// The read-back that ends a successful run: reconnects to `fob` and reads it back against
// `report.written`, and puts the verdict into `report.validation`. Another fob found in its
// place (named in `report.found_uid`) or a failed reconnect is the validation's error.
[[nodiscard]] RunReadBack read_back_run(ExpectedFob& fob, std::string_view reader, int attempts,
                                        provision::RunReport& report, const FlowDeps& deps);

// Whether `check` is in the record and passed.
[[nodiscard]] bool check_passed(const provision::ValidationRecord& record, provision::ReadBackCheck check);

// The rows of a read-back the window and the command line show, as the checks found them
// (all false for a read-back that was not done, and `checked` false).
struct ReadBackFlags {
  bool checked = false;  // the read-back ran its checks: the flags are their verdicts
  bool certificates_present = false;
  bool chain_valid = false;
  bool fesn_present = false;
  bool spid_present = false;
  bool signature_valid = false;
  bool operator==(const ReadBackFlags&) const = default;
};
[[nodiscard]] ReadBackFlags read_back_flags(const provision::ValidationRecord& record);

enum class StageStatus : std::uint8_t { InProgress, Done, Failed };

inline constexpr std::string_view kNothingProvisioned = "not provisioned: no certificates, no SPID";

struct ValidationResult {
  std::string uid;
  std::string fesn;
  std::string spid;
  std::optional<std::string> error;
  provision::ErrorKind error_kind = provision::ErrorKind::None;  // what the operator acts on
  bool passed = false;
  ReadBackFlags read_back;
  std::optional<std::int64_t> journal_id;  // its row in the production journal, once begun
  bool operator==(const ValidationResult&) const = default;
};

// The fob's FESN as its applet reports it (SELECT of the applet, GET DATA 00 CA 00 0A), before
// anything is written; nothing when the applet or the FESN is not there.
[[nodiscard]] std::optional<std::string> read_fob_fesn(transport::CardSession& session);

// The same read, telling too whether the applet answered its SELECT (and so stays selected
// for what comes next over the session).
struct AppletFesn {
  bool applet_selected = false;
  std::optional<std::string> fesn;
};
[[nodiscard]] AppletFesn select_applet_and_read_fesn(transport::CardSession& session);

// The result the window shows for a report of the fob with `uid`. A fob with nothing
// provisioned on it gets the short kNothingProvisioned as its error (the failed checks are
// for the log and the journal: check_read_back(report).failure_text()).
[[nodiscard]] ValidationResult validation_result(std::string uid, const ValidationReport& report);

namespace validation_msg {
struct Progress {
  std::string step;
  StageStatus status = StageStatus::InProgress;
  std::string detail;
  bool operator==(const Progress&) const = default;
};
struct Finished {
  ValidationResult result;
  bool operator==(const Finished&) const = default;
};
}  // namespace validation_msg
using ValidationMessage = std::variant<validation_msg::Progress, validation_msg::Finished>;

// The Validate tab's worker body: connects, reads the UID, validates, reports.
// `chip_uid`: the fob the worker is for (empty: the fob first connected to).
void run_validate_worker(const std::string& reader, const Sender<ValidationMessage>& messages,
                         const FlowDeps& deps = {}, const ChipUid& chip_uid = {});

}  // namespace vx::station
