// The card flows on the simulated service with the virtual fob.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "flow_bench.hpp"
#include "instructions.hpp"
#include "read_back_faults.hpp"
#include "vx/base/hex.hpp"
#include "vx/station/applet_reset.hpp"
#include "vx/station/operator_action.hpp"
#include "vx/station/production.hpp"
#include "vx/station/provision_worker.hpp"
#include "vx/station/validation.hpp"

namespace vx::station {
namespace {

using testing::FlowBench;
using testing::instructions;
using testing::kReader;

// Fixture for the card flows. Each helper runs its worker to completion on the calling thread and
// then drains the channel. drain stops at the first empty receive, so the helpers rely on the
// worker having sent its verdict by the time it returns.
class Flows : public FlowBench {
 protected:
  // Provisions whatever fob is on the reader at the moment of the call, using the container and
  // certificates that SetUp generated. A test that wants another fob or other dependencies must
  // call place() or change deps first.
  std::vector<RunMessage> provision() {
    auto [sender, receiver] = make_channel<RunMessage>();
    run_provision_worker({container_.folder.string(), pki_.certs_dir.string(), kReader, {}}, sender, deps);
    return drain(receiver);
  }
  // Reads the UID from the current fob at the time of the call and passes it both as card UID and
  // as chip UID. A later place() swaps the fob, so the request always has to be built after it, as
  // it is here.
  std::vector<ProductionMessage> produce(int attempts, LineMode mode = LineMode::Standard) {
    auto [sender, receiver] = make_channel<ProductionMessage>();
    run_production_worker({kReader, CardUid(fob->uid()), container_.folder.string(), pki_.certs_dir.string(), attempts,
                           ChipUid(fob->uid()), mode},
                          sender, deps);
    return drain(receiver);
  }
};

// Two ways to fail before any card work: no key profile, then a missing certificate file. In both,
// the worker's whole output is a single Failed message, with no progress lines in front of it.
TEST_F(Flows, ProvisionWorkerFailsEarlyWithoutProfileOrCertificates) {
  deps.a73c_profile = []() -> std::expected<KeyProfile, std::string> {
    return std::unexpected(std::string("A73C profile not found in dev_profiles.toml"));
  };
  const auto early = provision();
  ASSERT_EQ(early.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<run_msg::Failed>(early[0]));
  EXPECT_EQ(std::get<run_msg::Failed>(early[0]).text, "A73C profile not found in dev_profiles.toml");
  EXPECT_EQ(sim->calls(sim::SimCall::kConnect), 0u);

  // Starting from a default FlowDeps drops the failing profile loader, but also the backend that
  // place() had put in, so the simulated service has to be assigned again.
  deps = FlowDeps{};
  deps.backend = sim;
  // SetUp generates a new certificates folder for each test, so deleting a file here does not
  // reach the others.
  std::filesystem::remove(pki_.certs_dir / "cms_root_cert.der");
  const auto messages = provision();
  ASSERT_EQ(messages.size(), 1u);
  const auto* failed = std::get_if<run_msg::Failed>(&messages[0]);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->text.starts_with("certs: source I/O error: ")) << failed->text;
  EXPECT_NE(failed->text.find("cms_root_cert.der"), std::string::npos);
}

// Looks at the last message alone. An empty list or a run that ended in Failed gives nullopt, so a
// value means that the run reached its end, not that it succeeded; callers check success
// separately. The summary is returned by value, which lets callers pass the temporary that
// provision() returns.
std::optional<provision::ProvisionSummary> finished_summary(const std::vector<RunMessage>& messages) {
  if (messages.empty()) return std::nullopt;
  const auto* finished = std::get_if<run_msg::Finished>(&messages.back());
  if (finished == nullptr) return std::nullopt;
  return finished->summary;
}

// The straight path through both workers: provision a default fob, then let the Validate tab's
// worker read the same fob again over its own run. The second half depends on the first having
// personalized the fob.
TEST_F(Flows, ProvisionAndValidateAFobPassingEveryCheck) {
  const auto summary = finished_summary(provision());
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(summary->success) << summary->error.value_or("");
  EXPECT_EQ(summary->stage_name, "POST_PERSONALIZATION");
  EXPECT_EQ(summary->spid, container_.spid);
  // The expected FESN is derived from the fob's UID instead of being taken from the container,
  // which shows that the summary reports what the fob itself carries.
  EXPECT_EQ(summary->fesn, vfob::default_fesn(fob->uid()));
  EXPECT_EQ(summary->sleep_mode_line, "enabled (0x0000 \u2192 0x0002)");

  // The Validate tab's worker on the same fob: certificates over 255 bytes come in chunks.
  auto [sender, receiver] = make_channel<ValidationMessage>();
  run_validate_worker(kReader, sender, deps);
  const auto messages = drain(receiver);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], (ValidationMessage{validation_msg::Progress{"Validate", StageStatus::Done, "all checks passed"}}));
  const auto& result = std::get<validation_msg::Finished>(messages[2]).result;
  EXPECT_TRUE(result.passed);
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(result.uid, hex::encode(fob->uid()));
  // Guards the premise of the test: with a device certificate of 255 bytes or fewer, the passes
  // above would say nothing about reading in chunks.
  EXPECT_GT(container_.device_cert_der.size(), 255u);
}

// Provisions each faulty fob and then validates it again on a separate connection. The two
// outcomes are listed apart because provisioning knows what it wrote and can compare it. For
// kNoDeviceCert the provisioning error therefore has a fourth part, "device certificate differs
// from the one written", while the standalone validation fails three checks.
TEST_F(Flows, ValidationOutcomesOfFaultyFobs) {
  using provision::ReadBackCheck;
  struct Case {
    vfob::FobSetup setup;
    std::vector<ReadBackCheck> failed;  // validation on its own
    // Compared as a prefix, and an empty prefix matches any text. For the passing kExactLe row the
    // result therefore rests on the success flag, the record's verdict and the empty list of
    // failed checks.
    std::string detail_start;           // of the signature check
    std::string error_start;            // of the provisioning, after "Validation failed: "
  };
  const std::vector<Case> cases = {
      {vfob::FobSetup::kWrongSignature, {ReadBackCheck::Signature}, "ECDSA verify failed",
       "signature: ECDSA verify failed"},
      {vfob::FobSetup::kShortGa, {ReadBackCheck::Signature}, "GA parse failed: 64 bytes: ",
       "signature: GA parse failed: 64 bytes: "},
      {vfob::FobSetup::kNoDeviceCert,
       {ReadBackCheck::Certificates, ReadBackCheck::Chain, ReadBackCheck::Signature},
       "no device cert read",
       "certificates not read: device; certificate chain not checked: certificates missing; device certificate "
       "differs from the one written; signature: no device cert read"},
      {vfob::FobSetup::kExactLe, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vfob::fob_setup_name(c.setup));
    place(c.setup);
    const auto summary = finished_summary(provision());
    ASSERT_TRUE(summary.has_value());
    // An empty list of failed checks marks the row as a fob that must pass, and this one flag
    // selects the expected success value, the verdict in the record and whether an error is looked
    // for.
    const bool good = c.failed.empty();
    EXPECT_EQ(summary->success, good) << summary->error.value_or("");
    // The record's verdict covers the read-back.
    EXPECT_NE(summary->audit_json.find(good ? "\"overall_result\": \"Success\"" : "\"overall_result\": \"Failure\""),
              std::string::npos);
    if (!good) {
      EXPECT_TRUE(summary->error.value_or("").starts_with("Validation failed: " + c.error_start)) << *summary->error;
      EXPECT_EQ(summary->failed_at, "validation");
    }

    auto session = transport::CardSession::connect(sim, kReader);
    ASSERT_TRUE(session.has_value());
    const auto report = validate_fob(*session, deps);
    // Failed checks are part of a report and not an error of validate_fob, so even the faulty fobs
    // must yield a value here. An error is kept for validations that cannot proceed, as in
    // SelectRejectedStopsTheValidation.
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->failed_checks(), c.failed);
    EXPECT_TRUE(report->signature_detail.value_or("").starts_with(c.detail_start)) << report->signature_detail.value_or("");
  }
}

// A fob that does not give back what was written fails the provisioning, whichever check
// catches it, and its record says which.
TEST_F(Flows, ReadBackFaultsFailTheProvisioning) {
  // A second, unrelated PKI with a container of its own. It serves two cases: its device
  // certificate is what a fob wrongly gives back, and its folder is written to a fob while the
  // worker still checks against the first PKI.
  auto other_pki = fixtures::make_certs_folder(dir.path() / "other-certs");
  ASSERT_TRUE(other_pki.has_value()) << other_pki.error();
  auto foreign = fixtures::make_container_folder(*other_pki, dir.path() / "other", fixtures::fesn_for_index(4),
                                                 fixtures::spid_for_index(4));
  ASSERT_TRUE(foreign.has_value()) << foreign.error();

  struct Case {
    std::string name;
    vfob::FobConfig config;
    std::filesystem::path container;
    // Compared as a whole vector, so the names must stand in the order in which the record lists
    // its checks.
    std::vector<std::string> failed_checks;  // in the record
    // Searched for anywhere in the error, because the text joins the messages of several failed
    // checks and the interesting one need not come first.
    std::string error_part;
  };
  const vfob::FobConfig no_cms = testing::fob_without_cms_certificate();
  const vfob::FobConfig no_spid = testing::fob_without_spid();
  const vfob::FobConfig other_cert = testing::fob_with_device_certificate(foreign->device_cert_der);
  vfob::FobConfig other_spid;
  // The container was made with index 3, so the SPID for index 9 is well formed but differs from
  // the one written.
  const std::string stale_spid = fixtures::spid_for_index(9);
  other_spid.applet.spid_override = std::vector<std::uint8_t>(stale_spid.begin(), stale_spid.end());
  // The certificate cases differ in what else breaks. Another fob's certificate fails the
  // comparison with the written one, the chain, and the signature, which is checked against the
  // certificate read. A container from the other PKI is read back exactly as written and matches
  // its own key, so the chain is the one check that fails.
  const std::vector<Case> cases = {
      {"CMS certificate read fails", no_cms, container_.folder, {"certificates"}, "certificates not read: CMS"},
      {"SPID read fails", no_spid, container_.folder, {"SPID"}, "SPID not read"},
      {"another fob's certificate", other_cert, container_.folder, {"chain", "device certificate", "signature"},
       "device certificate differs from the one written"},
      {"SPID of an older personalization", other_spid, container_.folder, {"SPID"},
       "SPID differs: wrote " + container_.spid + ", read " + stale_spid},
      {"certificate not issued by the factory's ICA", {}, foreign->folder, {"chain"},
       "certificate chain invalid: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new service and a new fob, so nothing written in one case can satisfy a
    // check in the next.
    place(vfob::FobSetup::kDefault, c.config);
    auto [sender, receiver] = make_channel<RunMessage>();
    run_provision_worker({c.container.string(), pki_.certs_dir.string(), kReader, {}}, sender, deps);
    const auto summary = finished_summary(drain(receiver));
    ASSERT_TRUE(summary.has_value());
    EXPECT_FALSE(summary->success);
    EXPECT_TRUE(summary->error.value_or("").starts_with("Validation failed: ")) << summary->error.value_or("");
    EXPECT_NE(summary->error.value_or("").find(c.error_part), std::string::npos) << summary->error.value_or("");

    const auto record = nlohmann::json::parse(summary->audit_json);
    EXPECT_EQ(record["overall_result"], "Failure");
    EXPECT_EQ(record["stage_reached"], "PostPersonalization") << "the run itself went through";
    EXPECT_EQ(record["validation"]["passed"], false);
    // Collects the names of the failed checks from the record, not from the error text, so that
    // the record is shown to be sufficient on its own.
    std::vector<std::string> failed;
    for (const auto& check : record["validation"]["checks"]) {
      if (!check["passed"].get<bool>()) failed.push_back(check["check"].get<std::string>());
    }
    EXPECT_EQ(failed, c.failed_checks);
  }
}

TEST_F(Flows, AGoodFobPassesTheValidateTabAfterTheProvisioning) {
  const auto summary = finished_summary(provision());
  ASSERT_TRUE(summary.has_value());
  ASSERT_TRUE(summary->success) << summary->error.value_or("");
  const auto record = nlohmann::json::parse(summary->audit_json);
  EXPECT_EQ(record["validation"]["passed"], true);
  // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(record["device_cert_sha256"].get<std::string>().size(), 64u);
  std::vector<std::string> checks;
  // All the checks are listed here, passed ones included, so this also pins their names and order,
  // on which the failure lists in ReadBackFaultsFailTheProvisioning depend.
  for (const auto& check : record["validation"]["checks"]) checks.push_back(check["check"].get<std::string>());
  EXPECT_EQ(checks, (std::vector<std::string>{"certificates", "chain", "device certificate", "FESN", "SPID", "signature"}));

  // The Validate tab agrees on the same fob.
  auto [sender, receiver] = make_channel<ValidationMessage>();
  run_validate_worker(kReader, sender, deps);
  EXPECT_TRUE(std::get<validation_msg::Finished>(drain(receiver).back()).result.passed);
}

// The missing certificate shows up twice in the error: once as not read, and once because the
// chain cannot be checked without it. The signature is not mentioned, since the device certificate
// was read.
TEST_F(Flows, MissingCmsCertificateFailsTheValidateTab) {
  vfob::FobConfig config;
  config.applet.certificate_status[2] = 0x6A88;
  place(vfob::FobSetup::kDefault, config);
  // Asks for a finished run and not for a successful one: the read-back after provisioning meets
  // the same refused certificate. What matters is that the fob is personalized before the Validate
  // worker looks at it.
  ASSERT_TRUE(finished_summary(provision()).has_value());
  auto [sender, receiver] = make_channel<ValidationMessage>();
  run_validate_worker(kReader, sender, deps);
  const auto messages = drain(receiver);
  ASSERT_EQ(messages.size(), 3u);
  const std::string text =
      "Validation failed: certificates not read: CMS; certificate chain not checked: certificates missing";
  EXPECT_EQ(messages[1], (ValidationMessage{validation_msg::Progress{"Validate", StageStatus::Failed, text}}));
  const auto& result = std::get<validation_msg::Finished>(messages[2]).result;
  EXPECT_EQ(result.error, text);
  // A chain that could not be checked counts as not valid, so callers need not tell the two apart
  // to stay on the strict side.
  EXPECT_FALSE(result.read_back.chain_valid);
}

// Replaces the container's device certificate file with five bytes that are not a certificate. The
// run still completes, and the fob returns exactly what was written, so the error names the chain
// and the signature but no difference from the written certificate.
TEST_F(Flows, DeviceCertificateWithoutTheCurveIdentifier) {
  std::filesystem::remove(container_.folder / "keyfob_public.der");
  // The explicit length keeps the final zero byte; built from the literal alone, the string would
  // end after four bytes. The stream is a temporary, so the file is flushed and closed at the end
  // of this statement, before provisioning reads it.
  std::ofstream(container_.folder / "keyfob_public.der", std::ios::binary) << std::string("\x30\x03\x02\x01\x00", 5);
  const auto summary = finished_summary(provision());
  ASSERT_TRUE(summary.has_value());
  EXPECT_FALSE(summary->success);
  EXPECT_EQ(summary->error,
            "Validation failed: certificate chain invalid: the device certificate is not a DER certificate; "
            "signature: ECDSA verify failed");
}

TEST_F(Flows, SelectRejectedStopsTheValidation) {
  place(vfob::FobSetup::kFreshChip);  // no applet instance: SELECT answers 6A 82
  auto session = transport::CardSession::connect(sim, kReader);
  ASSERT_TRUE(session.has_value());
  // Connecting already sends commands, such as the UID read. Clearing the history here makes the
  // count below cover validate_fob alone: one SELECT, and nothing after its refusal.
  sim->clear_history();
  const auto report = validate_fob(*session, deps);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().text(), "card rejected (SELECT VX): SW 6A82");
  EXPECT_EQ(sim->calls(sim::SimCall::kTransmit), 1u);
}

// Turns the progress messages into comparable lines, "stage: detail", or just "stage" when the
// detail is empty, as in "Select ISD". InProgress entries are dropped so that a step appears with
// its outcome only, and other message types are skipped.
std::vector<std::string> step_lines(const std::vector<RunMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (const auto* p = std::get_if<run_msg::Progress>(&m)) {
      if (p->status != StageStatus::InProgress) out.push_back(p->stage + (p->detail.empty() ? "" : ": " + p->detail));
    }
  }
  return out;
}

// Resets first a chip without an applet instance, then a provisioned fob. The journal stays in use
// across both, because place() replaces the backend in deps and leaves the rest alone. One channel
// serves both resets, since drain empties it in between.
TEST_F(Flows, ReinstallOnAFreshAndOnAProvisionedFob) {
  use_journal();
  place(vfob::FobSetup::kFreshChip);
  auto [sender, receiver] = make_channel<RunMessage>();
  reset_applet(kReader, sender, deps);
  auto messages = drain(receiver);
  EXPECT_EQ(step_lines(messages), (std::vector<std::string>{"Select ISD", "Check package loaded: package found",
                                                           "Check applet instance: no instance", "SCP03 authenticate",
                                                           "Install applet instance"}));
  auto summary = finished_summary(messages);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->stage_name, "applet_reset (existed=false, deleted=false, installed=true)");
  // The record and the journal row name the keys by their profile and check values.
  EXPECT_EQ(summary->audit_json,
            R"({"deleted":false,"existed":false,"installed":true,"key_profile":{"kcv_dek":"D7D0E4","kcv_enc":"504A77",)"
            R"("kcv_mac":"F2A8DF","label":"A73C development fob"},"stage":"applet_reset"})");
  ASSERT_TRUE(summary->journal_id.has_value());
  const auto row = deps.journal->get(*summary->journal_id);
  // The lookup result and the row inside it can each be empty, so both are tested before the row
  // is dereferenced.
  ASSERT_TRUE(row && *row);
  // KeysUsed takes the check values in the order enc, mac, dek, while the JSON above sorts its
  // keys by name and so begins with dek.
  EXPECT_EQ((*row)->keys, (journal::KeysUsed{"A73C development fob", "504A77", "F2A8DF", "D7D0E4"}));

  // A provisioned fob refuses a second payload, so the provisioning at the end of this test can
  // succeed only because the reset deleted the old instance and installed a new one.
  place(vfob::FobSetup::kDefault);
  ASSERT_TRUE(finished_summary(provision()).has_value());
  reset_applet(kReader, sender, deps);
  messages = drain(receiver);
  summary = finished_summary(messages);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->stage_name, "applet_reset (existed=true, deleted=true, installed=true)");
  EXPECT_EQ(fob->fob_applet()->lifecycle, vfob::FobLifecycle::kSelectable);
  // The fresh instance takes a new personalization.
  EXPECT_TRUE(finished_summary(provision())->success);
}

// Contrasts two refusals. A refused status query is reported as "package not found" and the reset
// carries on, whereas a refused DELETE ends it with Failed.
TEST_F(Flows, ReinstallFailures) {
  auto [sender, receiver] = make_channel<RunMessage>();
  fob->on_command(vfob::fail_at_instruction(0xF2, 1, 0x6A86));
  reset_applet(kReader, sender, deps);
  const auto status_refused = step_lines(drain(receiver));
  ASSERT_GE(status_refused.size(), 2u);
  EXPECT_EQ(status_refused[1], "Check package loaded: package not found, skipping (INSTALL will fail if truly missing)");

  vfob::FobConfig config;
  // The card manager settings are optional in the config and have to be created before a field in
  // them can be set.
  config.card_manager.emplace();
  config.card_manager->delete_refusal = 0x6985;
  place(vfob::FobSetup::kDefault, config);
  reset_applet(kReader, sender, deps);
  const auto messages = drain(receiver);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(std::get<run_msg::Failed>(messages.back()).text, "card rejected (DELETE): SW 6985");
  // With the old instance still on the card, no install step may follow, so no progress line may
  // begin with "Install".
  for (const auto& line : step_lines(messages)) EXPECT_FALSE(line.starts_with("Install")) << line;
}

// Formats production progress as "step status: detail". Some details begin with a space, for
// example " (attempt 1/3)", which is why expected lines such as "Provisioning started:  (attempt
// 1/3)" have two spaces after the colon.
std::vector<std::string> production_lines(const std::vector<ProductionMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (const auto* p = std::get_if<production_msg::Progress>(&m)) {
      const char* status = p->status == StepStatus::Started ? "started" : p->status == StepStatus::Done ? "done" : "failed";
      out.push_back(fmt::format("{} {}{}", production_step_label(p->step), status, p->detail.empty() ? "" : ": " + p->detail));
    }
  }
  return out;
}

// The reference points into the vector passed in. Using it on a temporary is fine within one
// expression, as in result_of(produce(1, mode)).success, but to keep the reference the caller must
// keep the messages. The list must not be empty, and std::get throws if its last message is not
// Finished.
const ProductionResult& result_of(const std::vector<ProductionMessage>& messages) {
  return std::get<production_msg::Finished>(messages.back()).result;
}

// With a single attempt allowed, the output carries no attempt counter and no retry or re-install
// lines; those appear once more than one attempt is allowed.
TEST_F(Flows, ProductionSingleAttemptSucceeds) {
  const auto messages = produce(1);
  const auto& result = result_of(messages);
  EXPECT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.failed_at, "");
  EXPECT_EQ(result.spid, container_.spid);
  EXPECT_TRUE(result.read_back.signature_valid);
  for (const auto& line : production_lines(messages)) {
    EXPECT_FALSE(line.starts_with("Retry") || line.starts_with("Re-install")) << line;
    EXPECT_EQ(line.find("attempt"), std::string::npos) << line;
  }
  EXPECT_EQ(production_lines(messages).back(), "Complete done: remove fob and place next");
}

TEST_F(Flows, ProductionRetriesAfterAPayloadFailure) {
  // The first E2 is the sleep-mode SET; the second is the first STORE DATA block.
  fob->on_command(vfob::fail_at_instruction(0xE2, 2, 0x6A80));
  const auto messages = produce(3);
  const auto& result = result_of(messages);
  EXPECT_TRUE(result.success) << result.error.value_or("");
  // A later success does not clear failed_at: it still names the stage at which the first attempt
  // failed.
  EXPECT_EQ(result.failed_at, "PAYLOAD_DELIVERY");
  const auto lines = production_lines(messages);
  // Covers the lines up to the end of the re-install; what the second attempt prints after that is
  // left open.
  const std::vector<std::string> expected_head = {
      "Card detected done: Card UID: " + hex::encode(fob->uid()),
      "SCP03 authenticate started:  (attempt 1/3)",
      "Provisioning started:  (attempt 1/3)",
      "Provisioning failed: card rejected command (PAYLOAD_DELIVERY): 6A 80 (incorrect values in data field) (attempt 1/3)",
      "Retry done: retrying (attempt 2/3)",
      "Re-install started: re-installing applet",
      "Re-install done",
  };
  // Must stop the test when there are too few lines, because the range built below would otherwise
  // run past the end of the vector.
  ASSERT_GE(lines.size(), expected_head.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expected_head.size())), expected_head);
}

// The fault comes back after each re-install, so all three attempts are used up and the verdict
// carries the last one's text, "(attempt 3/3)". The read-back details still show that the other
// parts were fine.
TEST_F(Flows, ProductionGivesUpWhenTheSignatureFailsEveryTime) {
  place(vfob::FobSetup::kWrongSignature);
  const auto messages = produce(3);
  const auto& result = result_of(messages);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Validation failed: signature: ECDSA verify failed (attempt 3/3)");
  EXPECT_EQ(result.failed_at, "validation");
  EXPECT_FALSE(result.read_back.signature_valid);
  EXPECT_TRUE(result.read_back.certificates_present);
  EXPECT_TRUE(result.read_back.chain_valid);
  EXPECT_TRUE(result.read_back.fesn_present);
  EXPECT_EQ(production_lines(messages).back(),
            "Complete failed: after 3 attempts: Validation failed: signature: ECDSA verify failed (attempt 3/3)");
}

TEST_F(Flows, ProductionStartsNoFurtherAttemptOnceTheStationIsClosing) {
  place(vfob::FobSetup::kWrongSignature);
  int asked = 0;
  // Answers true from the first call on and counts the calls. The expected count of 1, together
  // with a completed first attempt, shows that the worker asks between attempts and not before the
  // first.
  deps.stopping = [&] { return ++asked > 0; };
  const auto messages = produce(3);
  const auto& result = result_of(messages);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Validation failed: signature: ECDSA verify failed (attempt 1/3) "
                          "(the station is closing; no further attempt)");
  EXPECT_EQ(asked, 1);
  const auto lines = production_lines(messages);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
              return line.starts_with("Re-install started");
            }),
            0);
  EXPECT_EQ(lines.back(), "Complete failed: after 1 attempt: " + *result.error);
}

// First measures how many APDUs a good single-attempt run needs in each mode, then repeats the run
// once per APDU with the fob removed at exactly that one. With N APDUs the positions 1 to N are
// all tried.
TEST_F(Flows, ProductionSurvivesTheFobLiftedAtAnyApdu) {
  for (const LineMode mode : {LineMode::Standard, LineMode::Fast}) {
    SCOPED_TRACE(line_mode_name(mode));
    place(vfob::FobSetup::kDefault);
    const std::size_t before = sim->calls(sim::SimCall::kTransmit);
    ASSERT_TRUE(result_of(produce(1, mode)).success);
    const std::size_t apdus = sim->calls(sim::SimCall::kTransmit) - before;
    // Keeps the loop meaningful: if the measured run sent hardly anything, the loop below would
    // pass after testing almost nothing.
    ASSERT_GT(apdus, 30u);
    for (std::size_t n = 1; n <= apdus; ++n) {
      SCOPED_TRACE("fob lifted at APDU " + std::to_string(n));
      // The new service starts its transmit count afresh, so position n means the same APDU as in
      // the measured run. The fob has to be placed before the removal is scheduled, since place()
      // replaces the service.
      place(vfob::FobSetup::kDefault);
      sim->remove_card_at_transmit(n);
      const auto messages = produce(3, mode);
      // Exactly one verdict must come out, even though three attempts are allowed and the fob is
      // gone for the later ones.
      std::size_t finished = 0;
      for (const auto& m : messages) finished += std::holds_alternative<production_msg::Finished>(m) ? 1 : 0;
      EXPECT_EQ(finished, 1u);
      const auto& result = result_of(messages);
      EXPECT_FALSE(result.success);
      EXPECT_FALSE(result.error.value_or("").empty());
      // Once an attempt began, the verdict names the stage it failed at (the journal counts it).
      const auto lines = production_lines(messages);
      // A fob lifted before this line appears belongs to no attempt yet, so an empty failed_at is
      // accepted there.
      if (std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Provisioning started"); })) {
        EXPECT_FALSE(result.failed_at.empty()) << result.error.value_or("");
      }
    }
    // The next fob goes through normally.
    place(vfob::FobSetup::kDefault);
    EXPECT_TRUE(result_of(produce(3, mode)).success);
  }
}

// What production costs the card. The FESN read that chooses the fob's container opens the
// first attempt's own connection (connect, warm reset, UID read, SELECT, GET DATA FESN), and
// the attempt provisions over it. The choice used to have a connection of its own, after
// which attempt 1 connected, reset and read the UID once more: that connect, its reset and
// its UID read (the "ca" right after the FESN's) are gone. The sequences below are the ones
// the card got before, with that one UID read taken out; every connection is reset once.
TEST_F(Flows, ProductionChoosesTheContainerOnTheFirstAttemptsConnection) {
  struct Case {
    const char* name;
    int attempts;
    bool reject_first_store_data;
    std::size_t connects;  // was one more: the choice's own connection
    std::string sequence;  // instruction bytes, one connection a line
  };
  // The good fob needs two connections, one for the attempt and one for validation. The rejected
  // run needs four: attempt 1, re-install, attempt 2 and validation. The adjacent literals join
  // into one string compared exactly, so each piece ends in a space except the last.
  const Case cases[] = {
      {"a good fob in one attempt", 1, false, 2,
       "ca a4 ca "                        // UID, SELECT applet, GET DATA FESN (the choice)
       "a4 50 82 ca e2 ca "               // sleep mode: SELECT ISD, authenticate, GET/SET/GET CONFIG
       "a4 a4 50 82 "                     // session: both SELECTs, SCP03
       "e2 e2 e2 e2 e2 e2 e2 e2 e2 e2 "   // STORE DATA
       "db db "                           // FACTORY
       "ca a4 cb c0 cb c0 cb c0 ca ca 87"},  // validation connection: UID, certificates, FESN, SPID, GA
      {"the first run rejected at STORE DATA, re-installed and provisioned again", 3, true, 4,
       "ca a4 ca "                          // attempt 1: the choice
       "a4 50 82 ca e2 ca a4 a4 50 82 e2 "  // ... sleep mode, session, the rejected STORE DATA
       "ca a4 f2 a4 a4 50 82 e4 e6 "        // re-install connection
       "ca a4 50 82 ca a4 a4 50 82 "        // attempt 2: UID, sleep mode (already on), session
       "e2 e2 e2 e2 e2 e2 e2 e2 e2 e2 db db "
       "ca a4 cb c0 cb c0 cb c0 ca ca 87"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    place(vfob::FobSetup::kDefault);
    // The second E2 is the first STORE DATA block, after the sleep mode's SET. By then sleep mode
    // is on, so attempt 2 sends one GET for it where attempt 1 sent GET, SET and GET.
    if (c.reject_first_store_data) fob->on_command(vfob::fail_at_instruction(0xE2, 2, 0x6A80));
    const auto messages = produce(c.attempts);
    ASSERT_TRUE(result_of(messages).success) << result_of(messages).error.value_or("");
    EXPECT_EQ(sim->calls(sim::SimCall::kConnect), c.connects);
    EXPECT_EQ(sim->calls(sim::SimCall::kReconnect), c.connects);
    EXPECT_EQ(instructions(sim->commands()), c.sequence);
    // The first write to the fob (the sleep mode's SET CONFIG) went over the connection that
    // read the FESN.
    const auto commands = sim->commands();
    // Runs parallel to the commands: entry i names the connection that carried command i, which
    // lets the position of the first write be used as an index here.
    const auto cards = sim->command_cards();
    const auto first_write = std::find_if(commands.begin(), commands.end(),
                                          [](const auto& command) { return command.size() >= 2 && command[1] == 0xE2; });
    ASSERT_NE(first_write, commands.end());
    EXPECT_EQ(cards.front(), cards[static_cast<std::size_t>(first_write - commands.begin())]);
  }
}

// Every verdict names what the operator does with the fob: its kind selects the action line
// (operator_action.hpp), from the error's own kind, never from its text.
TEST_F(Flows, EachVerdictCarriesTheKindTheOperatorActsOn) {
  enum class Run { Validate, Provision, Production };
  struct Case {
    std::string name;
    vfob::FobSetup setup;
    bool provisioned_first;
    Run run;
    int attempts;  // production
    ErrorKind kind;
    std::string error;  // a prefix; empty: no error
  };
  // The same condition can call for different actions depending on the run. A missing applet means
  // "not provisioned" to Validate but a card error to Provision. An already provisioned fob is a
  // final error with one production attempt, while with three the second attempt re-installs the
  // applet and succeeds.
  const Case cases[] = {
      {"a good fob on Validate", vfob::FobSetup::kDefault, true, Run::Validate, 0, ErrorKind::None, ""},
      {"a blank fob on Validate", vfob::FobSetup::kDefault, false, Run::Validate, 0, ErrorKind::NotProvisioned,
       std::string(kNothingProvisioned)},
      {"no applet on Validate", vfob::FobSetup::kFreshChip, false, Run::Validate, 0, ErrorKind::NotProvisioned,
       "card rejected (SELECT VX): SW 6A82"},
      {"a bad signature on Validate", vfob::FobSetup::kWrongSignature, true, Run::Validate, 0, ErrorKind::ChecksFailed,
       "Validation failed: signature: ECDSA verify failed"},
      {"a provisioned fob on Provision", vfob::FobSetup::kDefault, true, Run::Provision, 0,
       ErrorKind::AlreadyProvisioned, "card rejected command (PAYLOAD_DELIVERY): 69 85"},
      {"a bad signature on Provision", vfob::FobSetup::kWrongSignature, false, Run::Provision, 0,
       ErrorKind::ChecksFailed, "Validation failed: signature: ECDSA verify failed"},
      {"no applet on Provision", vfob::FobSetup::kFreshChip, false, Run::Provision, 0, ErrorKind::Card,
       "card rejected command (PAYLOAD_DELIVERY): 6D 00"},
      {"a provisioned fob in one production attempt", vfob::FobSetup::kDefault, true, Run::Production, 1,
       ErrorKind::AlreadyProvisioned, "card rejected command (PAYLOAD_DELIVERY): 69 85"},
      {"a provisioned fob, re-installed by the second attempt", vfob::FobSetup::kDefault, true, Run::Production, 3,
       ErrorKind::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vfob::FobConfig config;
    config.fesn = fixtures::fesn_for_index(3);  // the container folder's, as it is named
    place(c.setup, config);
    if (c.provisioned_first) {
      // Only a finished run is required, because the fob with the wrong signature is personalized
      // and yet ends its provisioning unsuccessfully.
      ASSERT_TRUE(finished_summary(provision()).has_value());
    }
    // Starts at a kind that no row expects, so that None is seen only when a run reported it. Kind
    // and error are copied out because the messages go out of scope with each case block.
    ErrorKind kind = ErrorKind::Internal;
    std::optional<std::string> error;
    switch (c.run) {
      case Run::Validate: {
        auto [sender, receiver] = make_channel<ValidationMessage>();
        run_validate_worker(kReader, sender, deps);
        const auto messages = drain(receiver);
        const auto& result = std::get<validation_msg::Finished>(messages.back()).result;
        kind = result.error_kind;
        error = result.error;
        break;
      }
      case Run::Provision: {
        const auto summary = finished_summary(provision());
        ASSERT_TRUE(summary.has_value());
        kind = summary->error_kind;
        error = summary->error;
        break;
      }
      case Run::Production: {
        const auto messages = produce(c.attempts);
        const auto& result = result_of(messages);
        kind = result.error_kind;
        error = result.error;
        break;
      }
    }
    // Compares the actions and not the kinds, as the action is what the operator sees; two kinds
    // that lead to the same action would count as equal.
    EXPECT_EQ(operator_action(kind).name, operator_action(c.kind).name) << error.value_or("");
    // No error needs a branch of its own, since an empty prefix would match any text. The failure
    // message may dereference the error, because it is evaluated only when there is one.
    if (c.error.empty()) {
      EXPECT_FALSE(error.has_value()) << *error;
    } else {
      EXPECT_TRUE(error.value_or("").starts_with(c.error)) << error.value_or("(none)");
    }
  }
}

}  // namespace
}  // namespace vx::station
