/*
 * Reads a fob's certificates, data objects and a signature over a fresh challenge, then turns them
 * into verdicts and error texts. validate_fob selects the applet before it reads, and only a
 * failed SELECT makes it return an error; later failures leave gaps in the report. check_read_back
 * judges that report, against the written objects after a run or on its own for a plain
 * validation. The first transport failure is kept in the report, so that a fob which stopped
 * answering can be told from one that fails its checks.
 */
#include <fmt/format.h>

#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/scp03/commands.hpp"
#include "vx/station/validation.hpp"
#include "vx/transport/chaining.hpp"

namespace vx::station {
namespace {

constexpr std::string_view kLog = "vx_dev_station::factory_transition";

// Ties a certificate number to the report field it fills, so that one loop can read and store them
// all.
struct CertificateSlot {
  std::uint8_t number;
  const char* label;
  std::optional<Bytes> ValidationReport::*field;
};

constexpr CertificateSlot kCertificates[] = {
    {1, "VX", &ValidationReport::device_cert},
    {2, "ICA", &ValidationReport::ica_cert},
    {3, "CMS", &ValidationReport::cms_cert},
};

ValidationError rejected(ValidationError::Command command, const transport::StatusWord& status) {
  return {ValidationError::Kind::CardRejected, command, status.sw1(), status.sw2(), {}};
}

// Keeps the kind beside the text, because error_kind() needs it later to classify the failure.
ValidationError transport_failure(const transport::TransportError& error) {
  return {ValidationError::Kind::Transport, {}, 0, 0, error.text(), error.kind};
}

// The first read of a read-back that got no answer.
void note_interruption(ValidationReport* report, const transport::TransportError& error) {
  // The first failure is kept and later ones don't replace it. The pointer is null when the caller
  // has no report, as in select_applet_and_read_fesn.
  if (report != nullptr && !report->interrupted) report->interrupted = error;
}

std::expected<Bytes, ValidationError> read_certificate(const transport::Exchange& exchange, std::uint8_t number,
                                                       ValidationReport& report) {
  // The certificate number is the last byte of the requested tag, so slot 2 asks for 5F C1 02.
  const transport::CommandApdu read{0x00, 0xCB, 0x3F, 0xFF, {0x5C, 0x03, 0x5F, 0xC1, number}, 0};
  auto data = transport::read_chained(exchange, read);
  if (data) return std::move(*data);
  // A refusing status word is not noted as an interruption: the fob did answer.
  if (data.error().kind == transport::ChainingError::Kind::Transport) note_interruption(&report, data.error().transport);
  switch (data.error().kind) {
    case transport::ChainingError::Kind::LoopExceeded: return std::unexpected(ValidationError{ValidationError::Kind::ChainingLoop, {}, 0, 0, {}});
    case transport::ChainingError::Kind::Status:
      return std::unexpected(rejected(ValidationError::Command::GetCertificate, data.error().status));
    case transport::ChainingError::Kind::Transport: return std::unexpected(transport_failure(data.error().transport));
  }
  return std::unexpected(ValidationError{});
}

// Gives nothing both when no answer came and when the status is a refusal. A successful answer
// without data gives a value that is present but empty.
std::optional<Bytes> read_data_object(const transport::Exchange& exchange, std::uint8_t p2, const char* label,
                                      ValidationReport* report = nullptr) {
  const auto response = transport::transmit_with_le_correction(exchange, {0x00, 0xCA, 0x00, p2, {}, 0});
  if (!response) {
    log::warn(kLog, "Validate: GET DATA {} failed: {}", label, transport_failure(response.error()).text());
    note_interruption(report, response.error());
    return std::nullopt;
  }
  log::info(kLog, "Validate: GET DATA {} (P2={:02X}) SW {}, {} bytes", label, p2, response->status.compact(),
            response->data.size());
  if (!response->status.is_success()) return std::nullopt;
  return response->data;
}

// GENERAL AUTHENTICATE over a fresh challenge, checked against the device certificate.
void check_signature(const transport::Exchange& exchange, const FlowDeps& deps, ValidationReport& report) {
  // Where there is no answer to judge, only the detail is set and the status keeps its initial
  // value. Invalid is set for an answer that is malformed or doesn't verify.
  if (!report.device_cert) {
    log::warn(kLog, "Validate: no device cert read \u2014 cannot verify signature");
    report.signature_detail = "no device cert read";
    return;
  }
  log::info(kLog, "Validate: device cert {} bytes, running GA", report.device_cert->size());
  const auto challenge = deps.ga_challenge();
  if (!challenge) {
    report.signature_detail = "entropy failed";
    return;
  }
  // The lengths are fixed: 0x24 is 36, made of 2 bytes before the challenge, 0x20 = 32 bytes of
  // challenge and 2 bytes after it. A challenge of another size would need both length bytes
  // changed.
  Bytes data{0x7C, 0x24, 0x81, 0x20};
  data.insert(data.end(), challenge->begin(), challenge->end());
  data.insert(data.end(), {0x82, 0x00});
  const auto response = exchange({0x00, 0x87, 0x11, 0x9E, std::move(data), 0});
  if (!response) {
    report.signature_detail = "GA transport: " + response.error().text();
    note_interruption(&report, response.error());
    return;
  }
  if (!response->status.is_success()) {
    report.signature_detail = "GA SW=" + response->status.compact();
    return;
  }
  const Bytes& answer = response->data;
  log::debug(kLog, "[GA] response OK, {} data bytes: {}", answer.size(), hex::encode(answer));
  // The 68 bytes are 4 of header and 0x40 = 64 of signature, which the slice passed to verify_p256
  // below depends on.
  if (answer.size() < 68 || answer[0] != 0x7C || answer[2] != 0x82 || answer[3] != 0x40) {
    report.signature = SignatureStatus::Invalid;
    report.signature_detail = fmt::format("GA parse failed: {} bytes: {}", answer.size(), hex::encode(answer));
    return;
  }
  const auto key = find_public_key(*report.device_cert);
  // A certificate in which no key is found counts as a failed verification, and verify_p256 is
  // then not called.
  const bool valid = key && verify_p256(*key, *challenge, ByteView(answer.data() + 4, 64));
  log::debug(kLog, "[GA] ECDSA verify result: {}", valid);
  if (valid) {
    report.signature = SignatureStatus::Valid;
  } else {
    report.signature = SignatureStatus::Invalid;
    report.signature_detail = "ECDSA verify failed";
  }
}

}  // namespace

// Judges the report without written objects, so the comparison with a written device certificate
// is never among the results.
std::vector<provision::ReadBackCheck> ValidationReport::failed_checks() const {
  std::vector<provision::ReadBackCheck> failed;
  for (const auto& outcome : check_read_back(*this).checks) {
    if (!outcome.passed) failed.push_back(outcome.check);
  }
  return failed;
}

std::string_view ValidationError::command_label(Command command) {
  switch (command) {
    case Command::SelectApplet: return "SELECT VX";
    case Command::GetCertificate: return "GET CERTIFICATE";
  }
  return "SELECT VX";
}

std::string ValidationError::text() const {
  switch (kind) {
    case Kind::CardRejected:
      return fmt::format("card rejected ({}): SW {:02X}{:02X}", command_label(command), sw1, sw2);
    case Kind::Transport: return "transport: " + transport;
    case Kind::ChainingLoop:
      return fmt::format("GET-RESPONSE chaining loop exceeded {} iterations", transport::kMaxChainingPasses);
  }
  return transport;
}

provision::ErrorKind ValidationError::error_kind() const {
  using provision::ErrorKind;
  switch (kind) {
    case Kind::CardRejected:
      // SELECT of the applet answered "file or application not found": there is no applet.
      return command == Command::SelectApplet && sw1 == 0x6A && sw2 == 0x82 ? ErrorKind::NotProvisioned
                                                                            : ErrorKind::Card;
    // The mapping is given the kind alone; the transport text stays with this error.
    case Kind::Transport: return provision::error_kind(transport::TransportError{transport_kind, {}});
    case Kind::ChainingLoop: break;
  }
  return ErrorKind::Card;
}

// Makes valid UTF-8 out of raw bytes. A byte that doesn't start a valid sequence becomes U+FFFD
// and decoding resumes at the next one, so 41 FF 42 gives "A", U+FFFD, "B". An absent value and an
// empty one both give an empty string.
std::string value_text(const std::optional<Bytes>& value) {
  if (!value) return {};
  std::string out;
  const Bytes& bytes = *value;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    // Length 0 marks a byte that can't start a sequence: continuation bytes, C0 and C1, which
    // could only begin overlong forms, and anything above F4.
    std::size_t length = lead < 0x80 ? 1 : (lead >= 0xC2 && lead <= 0xDF) ? 2 : (lead >= 0xE0 && lead <= 0xEF) ? 3
                                       : (lead >= 0xF0 && lead <= 0xF4) ? 4 : 0;
    bool valid = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
    if (valid && length == 3) {
      const unsigned cp = ((lead & 0x0Fu) << 12) | ((bytes[i + 1] & 0x3Fu) << 6) | (bytes[i + 2] & 0x3Fu);
      // Refuses overlong forms and surrogates. ED A0 80 would be 0xD800, so it ends up as three
      // replacement characters, one per byte.
      valid = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    } else if (valid && length == 4) {
      // The low 12 bits are left out because they can't move the value across either limit. F4 90
      // 80 80 gives 0x110000 and is refused.
      const unsigned cp = ((lead & 0x07u) << 18) | ((bytes[i + 1] & 0x3Fu) << 12);
      valid = cp >= 0x10000 && cp <= 0x10FFFF;
    }
    if (valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    } else {
      out += "\uFFFD";
      i += 1;
    }
  }
  return out;
}

std::expected<ValidationReport, ValidationError> validate_fob(transport::CardSession& session, const FlowDeps& deps) {
  const transport::Exchange exchange = session.exchange();
  const auto selected = session.transmit(scp03::select_aid(scp03::kAppletAidPrefix));
  if (!selected) return std::unexpected(transport_failure(selected.error()));
  log::info(kLog, "Validate: SELECT VX SW {}, {} data bytes", selected->status.compact(), selected->data.size());
  if (!selected->status.is_success()) {
    return std::unexpected(rejected(ValidationError::Command::SelectApplet, selected->status));
  }

  ValidationReport report;
  // A failed read doesn't end the loop, so the report shows which certificates could be read. The
  // device certificate has to be in place before check_signature runs.
  for (const auto& slot : kCertificates) {
    auto certificate = read_certificate(exchange, slot.number, report);
    if (certificate) {
      log::info(kLog, "Validate: {} cert read {} bytes", slot.label, certificate->size());
      report.*slot.field = std::move(*certificate);
    } else {
      log::warn(kLog, "Validate: {} cert read failed: {}", slot.label, certificate.error().text());
    }
  }
  const auto size_of = [](const std::optional<Bytes>& v) { return v ? v->size() : 0; };
  log::info(kLog, "Validate: certs read: VX={}, ICA={}, CMS={}", size_of(report.device_cert), size_of(report.ica_cert),
            size_of(report.cms_cert));
  report.fesn = read_data_object(exchange, 0x0A, "FESN", &report);
  report.spid = read_data_object(exchange, 0x09, "SPID", &report);
  log::info(kLog, "Validate: FESN read: {} bytes", size_of(report.fesn));
  log::info(kLog, "Validate: SPID read: {} bytes", size_of(report.spid));
  check_signature(exchange, deps, report);
  return report;
}

std::optional<std::string> read_fob_fesn(transport::CardSession& session) {
  return select_applet_and_read_fesn(session).fesn;
}

// applet_selected lets the caller tell a fob whose applet didn't answer the SELECT with success
// from one whose applet is there without a readable FESN.
AppletFesn select_applet_and_read_fesn(transport::CardSession& session) {
  AppletFesn read;
  const auto selected = session.transmit(scp03::select_aid(scp03::kAppletAidPrefix));
  if (!selected || !selected->status.is_success()) return read;
  read.applet_selected = true;
  const auto fesn = read_data_object(session.exchange(), 0x0A, "FESN");
  // An empty FESN is treated like one that couldn't be read.
  if (fesn && !fesn->empty()) read.fesn = value_text(fesn);
  return read;
}

// When validation can't start, the record carries an error but no checks, and read_back_flags then
// reports it as unchecked.
RunReadBack read_back_after_run(transport::CardSession& session, const provision::WrittenObjects& written,
                                const FlowDeps& deps) {
  RunReadBack read_back;
  const auto report = validate_fob(session, deps);
  if (!report) {
    read_back.record.error = "validation error: " + report.error().text();
    read_back.record.error_kind = report.error().error_kind();
    return read_back;
  }
  read_back.record = check_read_back(*report, &written);
  read_back.fesn = value_text(report->fesn);
  read_back.spid = value_text(report->spid);
  for (const auto& outcome : read_back.record.checks) {
    if (!outcome.passed) {
      log::warn(kLog, "Validate: {} check failed: {}", provision::check_name(outcome.check), outcome.detail);
    }
  }
  return read_back;
}

// The order of the reasons matters. An interruption comes first, since a fob lifted early leaves
// gaps that could pass for an unprovisioned one; then a fob with nothing on it; and failed checks
// last.
ValidationResult validation_result(std::string uid, const ValidationReport& report) {
  ValidationResult result;
  result.uid = std::move(uid);
  result.fesn = value_text(report.fesn);
  result.spid = value_text(report.spid);
  const provision::ValidationRecord record = check_read_back(report);
  result.passed = record.passed();
  result.read_back = read_back_flags(record);
  if (result.passed) return result;
  if (record.error) {
    result.error = record.error;
    result.error_kind = record.error_kind;
  } else if (report.nothing_provisioned()) {
    result.error = std::string(kNothingProvisioned);
    result.error_kind = provision::ErrorKind::NotProvisioned;
  } else {
    result.error = record.failure_text();
    result.error_kind = provision::ErrorKind::ChecksFailed;
  }
  return result;
}

}  // namespace vx::station
