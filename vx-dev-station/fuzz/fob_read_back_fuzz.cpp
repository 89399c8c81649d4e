// Fuzzes what a fob answers when it is read back: the applet SELECT, the three certificates
// (GET DATA with 61xx chaining), the FESN and SPID, and the GENERAL AUTHENTICATE answer with
// its signature; then the verdict on them (the chain by OpenSSL over whatever DER came back,
// the key found in the device certificate) and, after a run, the audit record that carries
// the checks. Either validation on its own or the read-back that ends a run, as the input says.
#include <cstdint>

#include "fuzz_card.hpp"
#include "vx/provision/audit.hpp"
#include "vx/station/validation.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vx::fuzz::format_logs_silently();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace vx;
  FuzzedDataProvider data(bytes, size);
  auto card = std::make_shared<fuzz::FuzzCard>(data);
  const bool after_run = data.ConsumeBool();

  station::FlowDeps deps;
  deps.backend = card;
  deps.ga_challenge = [&]() -> std::expected<station::GaChallenge, std::string> {
    station::GaChallenge challenge{};
    const Bytes raw = data.ConsumeBytes<std::uint8_t>(challenge.size());
    std::copy(raw.begin(), raw.end(), challenge.begin());
    return challenge;
  };
  auto session = transport::CardSession::connect(card, "Fuzz Reader PICC 0");
  if (!session) return 0;

  if (after_run) {
    provision::WrittenObjects written;
    written.spid = data.ConsumeBytes<std::uint8_t>(data.ConsumeIntegralInRange<std::size_t>(0, 24));
    if (data.ConsumeBool()) written.device_cert = data.ConsumeBytes<std::uint8_t>(data.ConsumeIntegralInRange<std::size_t>(0, 80));
    const station::RunReadBack read_back = station::read_back_after_run(*session, written, deps);
    if (!read_back.record.passed() && read_back.record.failure_text().empty()) __builtin_trap();
    provision::RunReport report;
    report.fob_uid = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    report.validation = read_back.record;
    // A run that went through is a success exactly when its read-back passed.
    if (provision::overall_success(report) != read_back.record.passed()) __builtin_trap();
    (void)provision::audit_json(report);  // the card's bytes end up in JSON text
    return 0;
  }

  const auto report = station::validate_fob(*session, deps);
  if (!report) {
    if (report.error().text().empty()) __builtin_trap();
  } else {
    const station::ValidationResult result = station::validation_result("04a1b2c3d4e5f6", *report);
    // The window's result and the report's verdict agree, and a failure says why.
    if (result.passed != report->passes() || result.passed == result.error.has_value()) __builtin_trap();
    if (result.read_back.signature_valid != (report->signature == station::SignatureStatus::Valid)) __builtin_trap();
    if (report->signature == station::SignatureStatus::NotChecked && report->device_cert) {
      if (!report->signature_detail) __builtin_trap();  // an unchecked signature says why
    }
  }
  (void)station::read_fob_fesn(*session);
  return 0;
}
