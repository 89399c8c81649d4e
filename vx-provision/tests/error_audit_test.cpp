/*
 * Pins the texts that leave the provisioning library: error messages, stage and check names, the
 * JSON audit record and the summary for the operator. The record tests fill a RunReport by hand,
 * often starting from success_report, and compare audit_json with a complete literal, so member
 * order, indentation and left-out members count as much as the values. Several then pass the same
 * report to build_summary to check that its verdict, failure point, error text and kind agree with
 * the record. No card is involved.
 */
#include <gtest/gtest.h>

#include "vx/provision/audit.hpp"
#include "vx/provision/error.hpp"

namespace vx::provision {
namespace {

TEST(ProvisionError, Texts) {
  using transport::classify;
  struct Case {
    ProvisionError error;
    const char* text;
  };
  // Each text is the prefix for the kind followed by the inner error's own text, so prefixes can
  // stack, as in "source error: source I/O error: UID mismatch". The malformed case passes a
  // detail that already starts with the prefix and therefore expects it twice.
  const Case cases[] = {
      {ProvisionError::card_rejected(ProvisioningStage::PayloadDelivery, classify(0x6A, 0x80)),
       "card rejected command (PAYLOAD_DELIVERY): 6A 80 (incorrect values in data field)"},
      {ProvisionError::source(source::SourceError{"UID mismatch"}), "source error: source I/O error: UID mismatch"},
      {ProvisionError::transport(transport::TransportError::io("SCardTransmit failed: 0x80100069")),
       "transport error: transport I/O error: SCardTransmit failed: 0x80100069"},
      {ProvisionError::scp03(scp03::ScpCryptoError{scp03::ScpCryptoError::Kind::TooLarge, 248}),
       "scp03 error: command data too large for short APDU (248 bytes)"},
      {ProvisionError::sleep_mode("x"), "sleep-mode config step failed: x"},
      {ProvisionError::invalid_input("no personalization items"), "invalid provisioning input: no personalization items"},
      {ProvisionError::entropy("OS Error: 5"), "entropy source unavailable: OS Error: 5"},
      {ProvisionError::key_server("HTTP 500"), "ulvo error: HTTP 500"},
      {ProvisionError::from_channel(scp03::ScpError::rejected(scp03::ChannelCommand::InitializeUpdate, 0x6A, 0x88)),
       "card rejected command (INITIALIZE_UPDATE): 6A 88 (referenced data not found)"},
      {ProvisionError::from_channel(scp03::ScpError::rejected(scp03::ChannelCommand::ExternalAuthenticate, 0x69, 0x82)),
       "card rejected command (EXTERNAL_AUTHENTICATE): 69 82 (security status not satisfied)"},
      {ProvisionError::from_channel(scp03::ScpError::malformed("malformed initialize-update response: response too short: 28 bytes")),
       "malformed initialize-update response: malformed initialize-update response: response too short: 28 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// The names come from a table indexed by the enum's value. PostPersonalization is its last row, so
// a row added or dropped before it would shift the name and fail here.
TEST(Stages, Names) {
  EXPECT_EQ(variant_name(ProvisioningStage::SleepModeConfig), "SleepModeConfig");
  EXPECT_EQ(wire_name(ProvisioningStage::SleepModeConfig), "SLEEP_MODE_CONFIG");
  EXPECT_EQ(wire_name(ProvisioningStage::PostPersonalization), "POST_PERSONALIZATION");
}

// The audit record names each check by these texts, and records are compared across stations.
TEST(ReadBackChecks, NamesInTheRecord) {
  const struct {
    ReadBackCheck check;
    const char* name;
  } cases[] = {
      {ReadBackCheck::Certificates, "certificates"}, {ReadBackCheck::Chain, "chain"},
      {ReadBackCheck::DeviceCertificate, "device certificate"}, {ReadBackCheck::Fesn, "FESN"},
      {ReadBackCheck::Spid, "SPID"}, {ReadBackCheck::Signature, "signature"},
  };
  // check_name falls back to "certificates", so a check without a case of its own would show up
  // here under that name.
  for (const auto& c : cases) EXPECT_EQ(check_name(c.check), c.name);
}

// Baseline for the record tests: a finished run that wrote the sleep-mode bit, with one command
// and its response in the trace. It has no read-back verdict, key identity or written certificate;
// tests add those or reset what they don't need.
RunReport success_report() {
  RunReport report;
  report.transaction_id = "0042-0123456789abcdef0123456789abcdef01234567";
  report.fob_uid = {0x04, 0xa1};
  report.timestamp_iso8601 = "2026-03-01T08:05:09Z";
  report.stage_reached = ProvisioningStage::PostPersonalization;
  report.sleep_mode = SleepModeOutcome{0, 2, true};
  // The two entries show both shapes: a command has a label and no status word, a response the
  // reverse.
  report.apdu_trace = {TraceEntry{{0x80, 0xE2, 0x80, 0x06}, "STORE DATA \u2192 FACTORY (P2=06)", Direction::Tx, std::nullopt},
                       TraceEntry{{0x90, 0x00}, std::nullopt, Direction::Rx, std::pair<std::uint8_t, std::uint8_t>{0x90, 0x00}}};
  return report;
}

TEST(AuditRecord, SuccessDocumentByteForByte) {
  // The status bytes appear as decimal numbers, so 90 00 becomes 144 and 0. A command without a
  // status still has "sw": null, whereas a response without a label has no "label" member at all.
  // The arrow stays plain UTF-8 instead of an escape.
  EXPECT_EQ(audit_json(success_report()), R"json({
  "transaction_id": "0042-0123456789abcdef0123456789abcdef01234567",
  "fob_uid": "04a1",
  "timestamp_iso8601": "2026-03-01T08:05:09Z",
  "overall_result": "Success",
  "stage_reached": "PostPersonalization",
  "sleep_mode": {
    "before": 0,
    "after": 2,
    "written": true
  },
  "apdu_trace": [
    {
      "direction": "TX",
      "apdu": "80e28006",
      "sw": null,
      "label": "STORE DATA → FACTORY (P2=06)"
    },
    {
      "direction": "RX",
      "apdu": "9000",
      "sw": [
        144,
        0
      ]
    }
  ]
})json");
}

// A run on a key profile's keys names them by label and check values beside what it wrote,
// and nothing else of the record moves.
TEST(AuditRecord, KeysOfAProfileAreNamedByLabelAndCheckValues) {
  RunReport report = success_report();
  // An unset sleep_mode drops its member from the record, while an empty trace stays as an empty
  // array.
  report.sleep_mode.reset();
  report.apdu_trace.clear();
  // The record carries the SHA-256 digest of these two bytes, not the bytes themselves.
  report.written.device_cert = Bytes{0x30, 0x00};
  // Check values are plain text to the record, so "unknown" passes through like the hex ones.
  report.keys = scp03::KeySetIdentity{"A73C line keys", {"504A77", "unknown", "1B2C3D"}};
  EXPECT_EQ(audit_json(report), R"json({
  "transaction_id": "0042-0123456789abcdef0123456789abcdef01234567",
  "fob_uid": "04a1",
  "timestamp_iso8601": "2026-03-01T08:05:09Z",
  "overall_result": "Success",
  "stage_reached": "PostPersonalization",
  "device_cert_sha256": "e4f60d0aa6d7f3d3b6a6494b1c861b99f649c6f9ec51abaf201b20f297327c95",
  "key_profile": {
    "label": "A73C line keys",
    "kcv_enc": "504A77",
    "kcv_mac": "unknown",
    "kcv_dek": "1B2C3D"
  },
  "apdu_trace": []
})json");
  EXPECT_EQ(build_summary(report, std::nullopt).keys, report.keys);
  // keys_named_in reverses what audit_json wrote. A record without keys, an empty text and a text
  // that is not JSON all give nullopt, so a caller can't tell these cases apart by the result.
  EXPECT_EQ(keys_named_in(audit_json(report)), report.keys) << "read back from the record as written";
  report.keys.reset();
  EXPECT_EQ(keys_named_in(audit_json(report)), std::nullopt);
  EXPECT_EQ(keys_named_in(""), std::nullopt);
  EXPECT_EQ(keys_named_in("not json"), std::nullopt);
}

// A run that went through but whose read-back failed: the record says Failure, names every
// check, identifies the certificate written by its digest and leaves key data out of the trace.
TEST(AuditRecord, ReadBackVerdictAndRedactedKeyData) {
  RunReport report = success_report();
  report.sleep_mode.reset();
  report.written.device_cert = Bytes{0x30, 0x00};
  // The stored bytes are those left after the cut. The first 8, up to 10, precede the gap of 16,
  // and 01 to 08 follow it, so the placeholder must appear between 10 and 01.
  report.apdu_trace = {TraceEntry{{0x80, 0xE2, 0x00, 0x05, 0x13, 0xA0, 0x06, 0x10, 1, 2, 3, 4, 5, 6, 7, 8},
                                  "STORE DATA BLE IRK (P2=05) (SM)", Direction::Tx, std::nullopt, Redaction{8, 16}}};
  // One failed check is enough for "Failure", although report.failed is not set. A passed check
  // with an empty detail is written without a "detail" member.
  report.validation = ValidationRecord{
      {{ReadBackCheck::Certificates, true, ""}, {ReadBackCheck::Spid, false, "SPID differs: wrote a, read b"}}, {}};
  EXPECT_EQ(audit_json(report), R"json({
  "transaction_id": "0042-0123456789abcdef0123456789abcdef01234567",
  "fob_uid": "04a1",
  "timestamp_iso8601": "2026-03-01T08:05:09Z",
  "overall_result": "Failure",
  "stage_reached": "PostPersonalization",
  "device_cert_sha256": "e4f60d0aa6d7f3d3b6a6494b1c861b99f649c6f9ec51abaf201b20f297327c95",
  "validation": {
    "passed": false,
    "checks": [
      {
        "check": "certificates",
        "passed": true
      },
      {
        "check": "SPID",
        "passed": false,
        "detail": "SPID differs: wrote a, read b"
      }
    ]
  },
  "apdu_trace": [
    {
      "direction": "TX",
      "apdu": "80e2000513a00610<redacted 16 bytes>0102030405060708",
      "sw": null,
      "label": "STORE DATA BLE IRK (P2=05) (SM)"
    }
  ]
})json");
  // The summary must reach the same verdict. failed_at says "validation" instead of a stage name,
  // since the run itself went through, and the error text is taken from the failed check's detail.
  const ProvisionSummary summary = build_summary(report, std::nullopt);
  EXPECT_FALSE(summary.success);
  EXPECT_EQ(summary.failed_at, "validation");
  EXPECT_EQ(summary.error, "Validation failed: SPID differs: wrote a, read b");

  // A read-back that never got to its checks has an empty list and an error. The empty list must
  // not pass as success: the error is written to the record and becomes the summary's error.
  report.validation = ValidationRecord{{}, "reconnect failed: no card"};
  EXPECT_NE(audit_json(report).find(R"("error": "reconnect failed: no card")"), std::string::npos);
  EXPECT_EQ(build_summary(report, std::nullopt).error, "Validation failed: reconnect failed: no card");
}

// The summary carries the kind the operator acts on: the run's error's, or the read-back's.
TEST(AuditRecord, SummaryKindFromTheRunOrItsReadBack) {
  using transport::classify;
  // Builds a run that succeeded and was then read back, so that the kind can only come from the
  // validation record or from found_uid, the UID of another fob met at the read-back.
  const auto read_back = [](ValidationRecord record, std::optional<std::string> found_uid = std::nullopt) {
    RunReport report = success_report();
    report.validation = std::move(record);
    report.found_uid = std::move(found_uid);
    return report;
  };
  // Only the flag and the stage mark this run as failed; the error that decides the kind is passed
  // to build_summary separately.
  RunReport failed_run = success_report();
  failed_run.failed = true;
  failed_run.stage_reached = ProvisioningStage::PayloadDelivery;
  const ValidationRecord passed{{{ReadBackCheck::Signature, true, ""}}, {}};
  const ValidationRecord bad_signature{{{ReadBackCheck::Signature, false, "signature: ECDSA verify failed"}}, {}};
  // The refused run needs both the status 69 85 and the PayloadDelivery stage to count as
  // AlreadyProvisioned. For read-backs, a failed check gives ChecksFailed, and an error gives the
  // record's own kind, or Card if none was set. The last case sets Card in the record and a found
  // UID as well, and expects the UID to win with OtherFob.
  const struct {
    const char* name;
    RunReport report;
    std::optional<ProvisionError> error;
    ErrorKind kind;
  } cases[] = {
      {"a good fob", read_back(passed), std::nullopt, ErrorKind::None},
      {"the run refused", failed_run,
       ProvisionError::card_rejected(ProvisioningStage::PayloadDelivery, classify(0x69, 0x85)),
       ErrorKind::AlreadyProvisioned},
      {"checks failed", read_back(bad_signature), std::nullopt, ErrorKind::ChecksFailed},
      {"the read-back could not be done",
       read_back(ValidationRecord{{}, "reconnect failed: no card", ErrorKind::FobLifted}), std::nullopt,
       ErrorKind::FobLifted},
      {"the read-back failed without a kind", read_back(ValidationRecord{{}, "validation error: x"}), std::nullopt,
       ErrorKind::Card},
      {"another fob in its place, whatever the read-back says",
       read_back(ValidationRecord{{}, "a different fob was placed", ErrorKind::Card}, "04ff"), std::nullopt,
       ErrorKind::OtherFob},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, as the kinds alone would not tell which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_summary(c.report, c.error).error_kind, c.kind);
  }
}

TEST(AuditRecord, FailureAtFetchKeys) {
  // Starts from an empty report because the run stops before a container has named the
  // transaction; the unset id must be written as "<unknown>".
  RunReport report;
  report.fob_uid = {0x04};
  report.timestamp_iso8601 = "2026-03-01T08:05:09Z";
  report.stage_reached = ProvisioningStage::FetchKeys;
  report.failed = true;
  report.error = "source error: source I/O error: UID mismatch \"quoted\"\x01";
  EXPECT_EQ(audit_json(report), R"json({
  "transaction_id": "<unknown>",
  "fob_uid": "04",
  "timestamp_iso8601": "2026-03-01T08:05:09Z",
  "overall_result": "Failure",
  "stage_reached": "FetchKeys",
  "error": "source error: source I/O error: UID mismatch \"quoted\"\u0001",
  "apdu_trace": []
})json");
}

TEST(AuditRecord, SummaryLinesAndCounts) {
  const ProvisionSummary written = build_summary(success_report(), std::nullopt);
  // The summary uses the wire spelling of the stage, where the audit record has
  // "PostPersonalization".
  EXPECT_EQ(written.stage_name, "POST_PERSONALIZATION");
  EXPECT_EQ(written.sleep_mode_line, "enabled (0x0000 \u2192 0x0002)");
  // One command and one response make two: the count is of trace entries, not of exchanges.
  EXPECT_EQ(written.apdu_count, 2u);
  EXPECT_TRUE(written.success);
  EXPECT_FALSE(written.error.has_value());
  RunReport already = success_report();
  // The value 6 already contains the bit 2, so nothing was written; the line then shows the single
  // value and no arrow.
  already.sleep_mode = SleepModeOutcome{6, 6, false};
  EXPECT_EQ(build_summary(std::move(already), std::nullopt).sleep_mode_line, "already enabled (0x0006)");
  // Checks the format down to the leading zeros of month, day, hour and second, with the same time
  // that success_report uses as text.
  EXPECT_EQ(iso8601(std::chrono::system_clock::time_point(std::chrono::seconds(1772352309))), "2026-03-01T08:05:09Z");
}

}  // namespace
}  // namespace vx::provision
