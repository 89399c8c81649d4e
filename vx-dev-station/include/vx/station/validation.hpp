// Fob validation: read the three certificates, the FESN and the SPID back from the applet,
// have the fob sign a fresh challenge (GENERAL AUTHENTICATE) and verify that ECDSA P-256
// signature with the key of the fob's own device certificate.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vx/base/bytes.hpp"
#include "vx/base/channel.hpp"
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

  // "certificates", "FESN", "SPID", "signature", in that order; empty when it passes.
  [[nodiscard]] std::vector<std::string> failed_checks() const;
  [[nodiscard]] bool passes() const { return failed_checks().empty(); }
};

struct ValidationError {
  enum class Kind : std::uint8_t { CardRejected, Transport, ChainingLoop };
  Kind kind = Kind::Transport;
  std::string label;  // CardRejected: "SELECT VX", "GET CERTIFICATE", "GET DATA"
  std::uint8_t sw1 = 0;
  std::uint8_t sw2 = 0;
  std::string transport;  // Transport: the transport error's text

  [[nodiscard]] std::string text() const;
};

// UTF-8 with invalid sequences replaced by U+FFFD; nothing gives "".
[[nodiscard]] std::string value_text(const std::optional<Bytes>& value);

// The uncompressed P-256 point found by scanning the certificate for the curve identifier
// followed by a BIT STRING 03 42 00 04; nothing when there is none.
[[nodiscard]] std::optional<Bytes> find_public_key(ByteView device_cert);

// True when `signature` (r ‖ s, 64 bytes) is a valid ECDSA P-256 / SHA-256 signature of
// `message` by the uncompressed point `public_key`.
[[nodiscard]] bool verify_p256(ByteView public_key, ByteView message, ByteView signature);

[[nodiscard]] std::expected<ValidationReport, ValidationError> validate_fob(transport::CardSession& session,
                                                                           const FlowDeps& deps = {});

enum class StageStatus : std::uint8_t { InProgress, Done, Failed };

struct ValidationResult {
  std::string uid;
  std::string fesn;
  std::string spid;
  std::optional<std::string> error;
  bool passed = false;
  bool certificates_present = false;
  bool fesn_present = false;
  bool spid_present = false;
  bool signature_valid = false;
  bool operator==(const ValidationResult&) const = default;
};

// The fob's FESN as its applet reports it (SELECT of the applet, GET DATA 00 CA 00 0A), before
// anything is written; nothing when the applet or the FESN is not there.
[[nodiscard]] std::optional<std::string> read_fob_fesn(transport::CardSession& session);

// The result the window shows for a report of the fob with `uid`.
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
                         const FlowDeps& deps = {}, const std::string& chip_uid = {});

}  // namespace vx::station
