// The flows with the A73C keys only in a SoftHSM2 token (made in this test's run folder):
// every APDU each flow sends is the one it sends with the same keys as hex, a token fault
// stops a flow before it reaches the fob, and no key or PIN shows in any output.
#include <gtest/gtest.h>

#include <vfob/fault.hpp>

#include <nlohmann/json.hpp>

#include "canaries.hpp"
#include "flow_bench.hpp"
#include "vx/base/hex.hpp"
#include "vx/fixtures/log_capture.hpp"
#include "vx/station/applet_reset.hpp"
#include "vx/station/nfc_reader.hpp"
#include "vx/station/production.hpp"
#include "vx/station/provision_worker.hpp"
#include "vx/station/validation.hpp"
#include "vx/test_token/softhsm.hpp"

namespace vx::station {
namespace {

using testing::FlowBench;
using testing::kReader;

// Default token of token_profile_file: the runs that must succeed log in here, and so does the
// check of a missing or an extractable key.
constexpr const char* kLine = "vx-line";
constexpr const char* kSpare = "vx-spare";  // never logged in: the PIN faults
// Three different 16-byte values, so a flow that takes one key for another sends other bytes and
// the comparison with the hex run shows it.
const Bytes kEnc = *hex::decode("404142434445464748494a4b4c4d4e4f");
const Bytes kMac = *hex::decode("505152535455565758595a5b5c5d5e5f");
const Bytes kDek = *hex::decode("606162636465666768696a6b6c6d6e6f");

// The development keys in the line token (and one extractable copy); made once per process.
std::expected<void, std::string> prepare_tokens() {
  // The lambda runs on the first call only and its result is kept, an error included: later tests
  // neither add the tokens twice nor try again after a failure.
  static const std::expected<void, std::string> ready = []() -> std::expected<void, std::string> {
    auto& store = test_token::SoftHsm::process();
    // a73c-loose has the same value as a73c-mac, so a profile that names it as s_mac differs from
    // the good one in the key's extractable flag and label, not in its bytes.
    const std::vector<test_token::TestKey> line = {
        {"a73c-enc", kEnc}, {"a73c-mac", kMac}, {"a73c-dek", kDek}, {"a73c-loose", kMac, true}};
    if (auto made = store.add_token(kLine, line); !made) return made;
    const std::vector<test_token::TestKey> spare = {{"a73c-enc", kEnc}, {"a73c-mac", kMac}, {"a73c-dek", kDek}};
    if (auto made = store.add_token(kSpare, spare); !made) return made;
    // The PIN source belongs to the whole process, not to one test. It looks the PIN up by token
    // label, so one source serves both tokens.
    scp03::TokenAccess::process().set_pin_source(
        [](std::string_view token) { return test_token::SoftHsm::process().pin(token); });
    return {};
  }();
  return ready;
}

// A dev_profiles.toml holding the A73C profile as the README shows it.
std::string token_profile_file(std::string_view token = kLine, std::string_view mac = "a73c-mac",
                               std::string_view module = test_token::kSoftHsmModule) {
  // Only the MAC key's label can be changed, which is enough for the faults of a single key: with
  // "a73c-nope" the s_mac line ends in "token=vx-line;object=a73c-nope" while the other two keys
  // stay good.
  return fmt::format(
      "[[profiles]]\nlabel = \"A73C line keys\"\noef_id = \"A73C\"\npkcs11_module = \"{2}\"\n"
      "s_enc = \"pkcs11:token={0};object=a73c-enc\"\ns_mac = \"pkcs11:token={0};object={1}\"\n"
      "s_dek = \"pkcs11:token={0};object=a73c-dek\"\n",
      token, mac, module);
}

// Checks with EXPECT because an ASSERT cannot be used in a function that returns a value. A file
// that does not parse or has no A73C entry marks the test failed and gives an empty profile.
// set.error() is evaluated only when the check above it fails, since gtest puts the streamed part
// in the failure branch.
KeyProfile profile_of(const std::string& file) {
  auto set = parse_profiles(file);
  EXPECT_TRUE(set.has_value()) << set.error();
  auto found = set ? find_profile(*set, kA73cOefId) : std::nullopt;
  EXPECT_TRUE(found.has_value());
  return found ? std::move(*found) : KeyProfile{};
}

// The reference the token runs are held against: the same three key values, kept in memory.
KeyProfile hex_profile() { return KeyProfile::in_memory(kA73cOefId, SecretBytes(kEnc), SecretBytes(kMac), SecretBytes(kDek)); }

// The same card every time: a fixed card challenge on the fob, fixed host and GA challenges
// and clock on the station.
vfob::FobConfig fixed_fob() {
  // The card challenge goes into the SCP03 session keys. A random one would change every MAC from
  // run to run, and no two runs could be compared byte for byte.
  vfob::FobConfig config;
  config.card_manager.emplace();
  config.card_manager->card_challenge = std::array<std::uint8_t, 8>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  return config;
}

// Drives the station's flows against a simulated fob. start() comes first: it places the fob and
// fills the deps that validate(), provision(), reinstall() and produce() pass to their workers.
// Each of these calls its worker directly and then drains the channel, so the last message is the
// outcome. identify() takes its profile as an argument but still uses the host challenge from
// deps.
class TokenFlows : public FlowBench {
 protected:
  // A skip or a failed ASSERT returns before the bench is set up, and gtest then leaves out the
  // test body.
  void SetUp() override {
    if (!test_token::softhsm_installed()) GTEST_SKIP() << test_token::kNotInstalled;
    const auto ready = prepare_tokens();
    ASSERT_TRUE(ready.has_value()) << ready.error();
    FlowBench::SetUp();
  }

  // A fresh fob of `setup` and flow dependencies that use `profile`, all else fixed.
  void start(const KeyProfile& profile, vfob::FobSetup setup = vfob::FobSetup::kDefault) {
    place(setup, fixed_fob());
    // The shared_ptr keeps the lambda copyable, and a clone per call leaves the stored profile
    // whole for the next call.
    deps.a73c_profile = [shared = std::make_shared<KeyProfile>(profile.clone())]()
        -> std::expected<KeyProfile, std::string> { return shared->clone(); };
    // The second half of the fixed input to the session keys: with this and the fob's fixed
    // challenge, equal static keys must give equal MACs.
    deps.host_challenge = []() -> std::expected<scp03::Challenge, scp03::ScpError> {
      return scp03::Challenge{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    };
    deps.ga_challenge = []() -> std::expected<GaChallenge, std::string> {
      GaChallenge challenge{};
      challenge.fill(0x5A);
      return challenge;
    };
    // One instant for every call, so a time taken from this clock cannot make two runs differ.
    deps.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1772352309)); };
  }

  // True only if the last message is Finished and its result passed; no message at all, or a run
  // that ends on another message, counts as not passed.
  bool validate() {
    auto [sender, receiver] = make_channel<ValidationMessage>();
    run_validate_worker(kReader, sender, deps);
    const auto messages = drain(receiver);
    return !messages.empty() && std::holds_alternative<validation_msg::Finished>(messages.back()) &&
           std::get<validation_msg::Finished>(messages.back()).result.passed;
  }
  std::vector<RunMessage> provision() {
    auto [sender, receiver] = make_channel<RunMessage>();
    run_provision_worker({container_.folder.string(), pki_.certs_dir.string(), kReader, {}}, sender, deps);
    return drain(receiver);
  }
  // Uses the same message type as provision(), so one function can read the outcome of both.
  std::vector<RunMessage> reinstall() {
    auto [sender, receiver] = make_channel<RunMessage>();
    reset_applet(kReader, sender, deps);
    return drain(receiver);
  }
  // Asks for the fob that start() placed: its UID goes in both as card UID and as chip UID.
  // `attempts` limits the tries, so 2 allows one retry.
  std::vector<ProductionMessage> produce(int attempts) {
    auto [sender, receiver] = make_channel<ProductionMessage>();
    run_production_worker({kReader, CardUid(fob->uid()), container_.folder.string(), pki_.certs_dir.string(), attempts,
                           ChipUid(fob->uid())},
                          sender, deps);
    return drain(receiver);
  }
  // find_profile ignores the OEF ID it is given and answers with a clone of `profile`, so the
  // caller alone decides which keys are tried.
  NfcState identify(const KeyProfile& profile) {
    IdentifyOptions options;
    options.backend = sim;
    options.challenge = deps.host_challenge;
    options.find_profile = [&](const OefId&) -> std::optional<KeyProfile> { return profile.clone(); };
    return identify_card(kReader, options);
  }
};

// One command per line, so that gtest's diff of two unequal histories points at the APDU that
// differs.
std::string hex_lines(const std::vector<std::vector<std::uint8_t>>& commands) {
  std::string out;
  for (const auto& command : commands) out += hex::encode(command) + "\n";
  return out;
}

// What one flow gave: its verdict and audit record, and every APDU the fob received.
struct Outcome {
  bool success = false;
  // Not always empty on success: identification puts its SCP03 and EXTERNAL AUTHENTICATE status
  // texts here, so that they are compared too.
  std::string error;
  std::string apdu_trace;  // the audit record's, as JSON
  std::string commands;
  std::vector<vfob::Dgi> dgis;
};

// Runs each flow twice, first with hex keys and then with token keys, and compares what was
// recorded. Both runs must also succeed, as two equal failures would prove nothing about the keys.
TEST_F(TokenFlows, EveryFlowSendsTheBytesItSendsWithHexKeys) {
  struct Flow {
    const char* name;
    vfob::FobSetup setup;
    std::function<Outcome(const KeyProfile&)> run;
  };
  const auto summary_outcome = [](const std::vector<RunMessage>& messages) {
    Outcome out;
    if (messages.empty()) return out;
    if (const auto* failed = std::get_if<run_msg::Failed>(&messages.back())) out.error = failed->text;
    if (const auto* finished = std::get_if<run_msg::Finished>(&messages.back())) {
      out.success = finished->summary.success;
      out.error = finished->summary.error.value_or("");
      // The `false` turns exceptions off: text that is not JSON gives a discarded value, which is
      // no object, and the trace stays empty.
      const auto record = nlohmann::json::parse(finished->summary.audit_json, nullptr, false);
      if (record.is_object() && record.contains("apdu_trace")) out.apdu_trace = record["apdu_trace"].dump();
    }
    return out;
  };
  const std::vector<Flow> flows = {
      {"provision, then validate", vfob::FobSetup::kDefault,
       [&](const KeyProfile& p) {
         start(p);
         Outcome out = summary_outcome(provision());
         // Validation runs only after a successful provisioning, on the same fob.
         out.success = out.success && validate();
         return out;
       }},
      {"re-install of a provisioned fob", vfob::FobSetup::kDefault,
       [&](const KeyProfile& p) {
         // Both runs provision with the hex keys. The profile under test is put in afterwards and
         // the history cleared, so the comparison covers the re-install commands alone.
         start(hex_profile());
         EXPECT_TRUE(summary_outcome(provision()).success);
         deps.a73c_profile = [shared = std::make_shared<KeyProfile>(p.clone())]()
             -> std::expected<KeyProfile, std::string> { return shared->clone(); };
         sim->clear_history();
         return summary_outcome(reinstall());
       }},
      {"production with a retry after a refused STORE DATA", vfob::FobSetup::kDefault,
       [&](const KeyProfile& p) {
         start(p);
         // The second command with instruction byte E2 (STORE DATA) answers 6A80, which ends
         // attempt one; attempt two is the last allowed and has to finish.
         fob->on_command(vfob::fail_at_instruction(0xE2, 2, 0x6A80));
         const auto messages = produce(2);
         const auto& result = std::get<production_msg::Finished>(messages.back()).result;
         Outcome out;
         out.success = result.success;
         out.error = result.error.value_or("");
         // failed_at keeps the step of the failed attempt although the run as a whole succeeds.
         // Without this check the test would also pass if the fault never struck.
         EXPECT_EQ(result.failed_at, "PAYLOAD_DELIVERY") << "the first attempt failed, the second re-installed";
         return out;
       }},
      {"identification", vfob::FobSetup::kDefault,
       [&](const KeyProfile& p) {
         start(p);
         const NfcState state = identify(p);
         Outcome out;
         if (const auto* key_fob = std::get_if<nfc::KeyFob>(&state)) {
           out.success = key_fob->info.authenticated;
           out.error = key_fob->info.scp03_status + " / " + key_fob->info.external_authenticate;
         }
         return out;
       }},
  };
  const KeyProfile token = profile_of(token_profile_file());
  // Without token keys in the profile, the loop below would not be testing the token at all.
  ASSERT_NE(token.token_keys(), nullptr);
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.name);
    Outcome by_kind[2];
    for (int in_token = 0; in_token < 2; ++in_token) {
      Outcome& out = by_kind[in_token];
      out = flow.run(in_token != 0 ? token.clone() : hex_profile());
      // Read before the next pass, whose start() puts another fob in place.
      out.commands = hex_lines(sim->commands());
      if (const auto applet = fob->fob_applet()) out.dgis = applet->dgis;
    }
    EXPECT_TRUE(by_kind[0].success) << by_kind[0].error;
    EXPECT_TRUE(by_kind[1].success) << by_kind[1].error;
    EXPECT_EQ(by_kind[1].error, by_kind[0].error);
    // Two empty histories would also be equal.
    EXPECT_FALSE(by_kind[0].commands.empty());
    EXPECT_EQ(by_kind[1].commands, by_kind[0].commands) << "every APDU, MACs and the encrypted key DGI included";
    EXPECT_EQ(by_kind[1].apdu_trace, by_kind[0].apdu_trace);
    EXPECT_EQ(by_kind[1].dgis, by_kind[0].dgis);
  }
}

// A token fault is a set-up error of every flow, before its first card call; identification
// (which needs the card's OEF ID first) says the local keys are unusable and authenticates nothing.
TEST_F(TokenFlows, TokenFaultsStopEveryFlowBeforeTheFob) {
  // One broken token set-up and the exact error text that every flow must report for it.
  struct Fault {
    const char* name;
    std::string profile_file;
    std::optional<scp03::PinSource> pins;  // the process's PIN source for this case
    std::string error;
  };
  const scp03::PinSource wrong_pin = [](std::string_view) -> std::expected<SecretBytes, std::string> {
    return SecretBytes(Bytes{'0', '0', '0', '0'});
  };
  // The variable is unset right after this, so the source finds no PIN even if the shell that runs
  // the tests has one set.
  const scp03::PinSource environment = [](std::string_view) { return scp03::token_pin_from_environment(); };
  ::unsetenv(scp03::kTokenPinVariable);
  // The two PIN cases need the spare token: PKCS#11 keeps a login for the whole application, so on
  // vx-line a wrong PIN could go unnoticed once another test had logged in. The long text of the
  // last case ends in the dynamic loader's own message.
  const std::vector<Fault> faults = {
      {"wrong PIN", token_profile_file(kSpare), wrong_pin, "wrong PIN for token vx-spare"},
      {"no PIN", token_profile_file(kSpare), environment, "no PIN for token vx-spare: set VX_TOKEN_PIN"},
      {"token absent", token_profile_file("vx-gone"), std::nullopt, "token vx-gone is not present"},
      {"key not found", token_profile_file(kLine, "a73c-nope"), std::nullopt, "token key a73c-nope not found"},
      {"key extractable", token_profile_file(kLine, "a73c-loose"), std::nullopt, "token key a73c-loose is extractable"},
      {"module missing", token_profile_file(kLine, "a73c-mac", "/nonexistent/libgone-pkcs11.so"), std::nullopt,
       "PKCS#11 module /nonexistent/libgone-pkcs11.so cannot be loaded: /nonexistent/libgone-pkcs11.so: cannot "
       "open shared object file: No such file or directory"},
  };
  const scp03::PinSource run_folder = [](std::string_view token) { return test_token::SoftHsm::process().pin(token); };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // Set anew for each case, so the wrong PIN of one does not reach the next.
    scp03::TokenAccess::process().set_pin_source(fault.pins.value_or(run_folder));
    const KeyProfile profile = profile_of(fault.profile_file);

    start(profile);
    auto provisioned = provision();
    // Exactly one message: the flow fails before it reports any progress.
    ASSERT_EQ(provisioned.size(), 1u);
    EXPECT_EQ(std::get<run_msg::Failed>(provisioned[0]), (run_msg::Failed{fault.error, ErrorKind::Setup}));
    auto reinstalled = reinstall();
    ASSERT_EQ(reinstalled.size(), 1u);
    EXPECT_EQ(std::get<run_msg::Failed>(reinstalled[0]), (run_msg::Failed{fault.error, ErrorKind::Setup}));
    const auto produced = produce(3);
    const auto& result = std::get<production_msg::Finished>(produced.back()).result;
    EXPECT_EQ(result.error, fault.error);
    EXPECT_EQ(result.error_kind, ErrorKind::Setup);
    // Has to be checked before identify(), which does connect, as it reads the card before it
    // looks for keys.
    EXPECT_EQ(sim->calls(sim::SimCall::kConnect), 0u) << "no flow reached the reader";
    EXPECT_TRUE(sim->commands().empty());

    const NfcState state = identify(profile);
    const auto* key_fob = std::get_if<nfc::KeyFob>(&state);
    ASSERT_NE(key_fob, nullptr);
    EXPECT_EQ(key_fob->info.scp03_status, "Local keys unusable: " + fault.error);
    EXPECT_FALSE(key_fob->info.authenticated);
    // Other commands are allowed here; only instruction byte 82 would mean that a session was
    // being authenticated. The size check keeps command[1] in range.
    for (const auto& command : sim->commands()) {
      EXPECT_FALSE(command.size() >= 2 && command[1] == 0x82) << "EXTERNAL AUTHENTICATE sent: " << hex::encode(command);
    }
  }
  // Later tests in this process need the working source back, and prepare_tokens() will not set it
  // a second time.
  scp03::TokenAccess::process().set_pin_source(run_folder);
}

// With the keys in the token, the only key material in the station's outputs could come from
// the session; neither the static keys nor the token's PIN appear in any log line at trace
// level, record or progress text.
TEST_F(TokenFlows, NoKeyOrPinInAnyOutput) {
  testing::Canaries canaries;
  canaries.add("static K-ENC", kEnc);
  canaries.add("static K-MAC", kMac);
  canaries.add("static K-DEK", kDek);
  const auto pin = test_token::SoftHsm::process().pin(kLine);
  ASSERT_TRUE(pin.has_value()) << pin.error();
  canaries.add("token PIN", pin->view());
  std::vector<std::string> leaks;
  // Collects the leaks instead of stopping at the first, so a failure lists every place at once.
  const auto scan = [&](std::string_view where, std::string_view text) {
    for (auto& found : canaries.found_in(where, text)) leaks.push_back(std::move(found));
  };

  // Starts before the profile is parsed, so the lines logged while reading it are scanned as well.
  fixtures::LogCapture logs("trace");
  const KeyProfile token = profile_of(token_profile_file());
  start(token);
  use_journal();
  const auto provisioned = provision();
  const auto* finished = std::get_if<run_msg::Finished>(&provisioned.back());
  ASSERT_NE(finished, nullptr);
  ASSERT_TRUE(finished->summary.success) << finished->summary.error.value_or("");
  scan("provision record", finished->summary.audit_json);
  for (const auto& message : reinstall()) {
    if (const auto* progress = std::get_if<run_msg::Progress>(&message)) scan("re-install progress", progress->detail);
  }
  // Forces a failed attempt and a retry, so the texts of the error path are scanned too.
  fob->on_command(vfob::fail_at_instruction(0xE2, 2, 0x6A80));
  for (const auto& message : produce(2)) {
    if (const auto* progress = std::get_if<production_msg::Progress>(&message)) scan("production progress", progress->detail);
  }
  const NfcState state = identify(token);
  ASSERT_TRUE(std::holds_alternative<nfc::KeyFob>(state));
  scan("journal files", testing::files_text(dir.path() / "journal"));
  // An empty log would pass the scan without showing anything.
  ASSERT_FALSE(logs.text().empty());
  scan("log", logs.text());
  EXPECT_TRUE(leaks.empty()) << ::testing::PrintToString(leaks);
}

}  // namespace
}  // namespace vx::station
