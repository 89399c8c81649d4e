// Server-driven provisioning of virtual fobs on the simulated service, with containers from
// the local key server over mutual TLS: the rows, the summary, the usage report, the extra
// data, and the retry policy after server-side and card-side failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include <nlohmann/json.hpp>
#include <vfob/fault.hpp>
#include <vx/fixtures/container_fixture.hpp>
#include <vx/fixtures/test_pki.hpp>

#include "canaries.hpp"
#include "read_back_faults.hpp"
#include "swapping_backend.hpp"
#include "support/flow_fixture.hpp"
#include "vx/base/hex.hpp"
#include "vx/key_server/scp03.hpp"
#include "vx/ulvo/api.hpp"
#include "vx/station/fob_connection.hpp"
#include "vx/ulvo_flow/attempt.hpp"
#include "vx/scp03/token_keys.hpp"
#include "vx/station/dev_profiles.hpp"
#include "vx/test_token/softhsm.hpp"

namespace vx::ulvo_flow::testing {
namespace {

using namespace station::testing;  // the card faults and canaries the flows' tests share

using key_server::Behaviour;
using key_server::Endpoint;

// These three spell the display lines exactly as `rows()` gives them back: a finished row ends in
// ": done", a header starts with "== ", and the closing verdict is a header that also carries
// "(failed)". Most tests compare whole lists of such lines, so a change in wording or spacing
// shows up here first.
std::string done(std::string_view row) { return std::string(row) + ": done"; }
std::string header(std::string_view row) { return "== " + std::string(row); }
std::string failure(std::string_view text) { return "== FAILURE: " + std::string(text) + " (failed)"; }

// The rows of an attempt that got as far as `row`, which failed with `detail`.
std::vector<std::string> attempt_failing_at(std::string_view row, std::string_view detail) {
  // The list is derived from the rows of a successful attempt, so a row added to the flow needs no
  // change here. Rows before `row` are copied as they are, `row` itself becomes "<row>: failed
  // (<detail>)", and everything after it is dropped, because a failed attempt shows no later rows.
  std::vector<std::string> out;
  for (const auto& line : successful_attempt_rows()) {
    if (line == done(row)) {
      out.push_back(std::string(row) + ": failed (" + std::string(detail) + ")");
      return out;
    }
    out.push_back(line);
  }
  // Reached when `row` is not among the successful rows, for example after a rename. `ADD_FAILURE`
  // marks the test as failed but lets it go on, so the caller still gets a list, here the complete
  // successful one.
  ADD_FAILURE() << "no row " << row;
  return out;
}

// Joins the parts in the order given, without separators. Single lines such as headers are passed
// as one-element lists in braces.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Whether the fob saw a DELETE or INSTALL (the re-install).
bool reinstalled(const sim::SimPcsc& sim) {
  // The mask drops the low four bits of the class byte, so a command counts with or without secure
  // messaging: 0x84 & 0xF0 is 0x80, just like a plain 0x80. Instruction 0xE4 is DELETE and 0xE6 is
  // INSTALL. The length test comes first because both bytes are read.
  const auto commands = sim.commands();
  return std::any_of(commands.begin(), commands.end(), [](const std::vector<std::uint8_t>& c) {
    return c.size() >= 2 && (c[0] & 0xF0) == 0x80 && (c[1] == 0xE4 || c[1] == 0xE6);
  });
}

// Returns the value of the first field with this name. A missing field gives "<absent>" rather
// than an empty string, so a failed comparison tells a field that was not sent from one sent
// empty.
std::string form_field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return "<absent>";
}

// The undisturbed run from end to end. It compares three views of the same fob: what the flow
// returned and displayed, what the key server recorded, and what was logged. The serial, card UID,
// SPID and container UUID must agree wherever they turn up.
TEST_F(UlvoFlowTest, ProvisionsAFobAndReportsUsage) {
  arm();
  // These three secrets are kept as text for the last checks, which search the log for them. The
  // container key is turned into hex because that is the form in which raw bytes would show up in
  // a log line.
  const std::string passphrase(kPkiPassphrase);
  const std::string seed(connection.seed.seed_text());
  const std::string container_key = hex::encode(connection.container_key->bytes.view());

  const auto result = run();
  const auto* summary = summary_of(result);
  // A run yields either a summary or a bare error text, and `summary_of` gives null for the
  // latter. The streamed `std::get` is evaluated only when the assertion fails, which is when the
  // result holds the string; on a successful run it would throw.
  ASSERT_NE(summary, nullptr) << std::get<std::string>(result);
  EXPECT_TRUE(summary->success) << summary->error.value_or("");
  EXPECT_EQ(verdict_kind, provision::ErrorKind::None);
  EXPECT_EQ(verdict_chip_uid, chip_uid_hex()) << "the verdict names the fob by its chip UID";
  EXPECT_EQ(rows(), concat({{header(rows::kReadKeyFobId)}, successful_attempt_rows(), {"== SUCCESS (done)"}}));

  // A copy of the server's record taken after the run, so it includes the usage report. `issued`
  // refers into this copy, which therefore has to live as long as the checks that use it.
  const auto log = keys.server().request_log();
  ASSERT_EQ(log.containers.size(), 1u);
  const auto& issued = log.containers.front();
  const std::string serial = "VX-" + chip_uid_hex();
  EXPECT_EQ(issued.seed_uuid, connection.seed.seed_uuid);
  EXPECT_EQ(issued.product_serial, serial);
  // The virtual fob's JCOP card UID is its chip UID padded to 10 bytes.
  EXPECT_EQ(issued.fob_uid, chip_uid_hex() + std::string(2 * (10 - fob->uid().size()), '0'));
  // The summary has to carry the padded UID that went to the server, not the shorter chip UID.
  // With a 7-byte chip UID, for instance, the padding is 2 * (10 - 7) = 6 zero digits, which makes
  // 20 digits in all.
  EXPECT_EQ(summary->fob_uid, issued.fob_uid);
  EXPECT_EQ(summary->stage_name, "POST_PERSONALIZATION");
  EXPECT_EQ(summary->error, std::nullopt);
  EXPECT_TRUE(summary->transaction_id.starts_with("ulvo-")) << summary->transaction_id;
  EXPECT_EQ(summary->spid, issued.spid);
  EXPECT_EQ(summary->fesn, vfob::default_fesn(fob->uid())) << "the fob answers its own FESN";
  EXPECT_EQ(summary->sleep_mode_line, "enabled (0x0000 \u2192 0x0002)");
  EXPECT_GT(summary->apdu_count, 10u);
  EXPECT_NE(summary->audit_json.find("\"overall_result\": \"Success\""), std::string::npos);

  // One report, for the container that was issued in this run, under the same serial as the
  // container request. `issued.used` then shows that the server itself matched the report to that
  // container.
  EXPECT_EQ(log.count(Endpoint::kUsage), 1);
  ASSERT_TRUE(log.last_usage.has_value());
  EXPECT_EQ(log.last_usage->container_uuid, issued.uuid);
  EXPECT_EQ(form_field(log.last_usage->fields, "productSerial"), serial);
  EXPECT_EQ(form_field(log.last_usage->fields, "status"), "success");
  EXPECT_TRUE(issued.used);

  EXPECT_TRUE(logs.has(log::Level::Info, "product serial: " + serial));
  EXPECT_TRUE(logs.has(log::Level::Info, "Card UID: " + issued.fob_uid + ", OEF: A73C"));
  EXPECT_TRUE(logs.has(log::Level::Info, "Container generated: " + issued.uuid));
  EXPECT_TRUE(logs.has(log::Level::Info, "Report Usage sent for container " + issued.uuid +
                                             " (status='success', productSerial='" + serial + "')"));
  // Nothing secret reached a log line at any level.
  EXPECT_FALSE(logs.mentions(passphrase));
  EXPECT_FALSE(logs.mentions(seed));
  EXPECT_FALSE(logs.mentions(container_key));
}

// The development keys in a SoftHSM2 token of the test's own. The server-driven flow's channel
// runs on the server's session keys; of the station's profile it needs the DEK only, to check
// the server's key blob: with the DEK in the token (it never leaves it), the blob is forwarded
// as it came and the read-back's signature proves the key.
TEST_F(UlvoFlowTest, ProvisionsAFobWithTheKeysInAToken) {
  // SoftHSM2 has to be installed on the machine; without it the test is skipped rather than
  // failed.
  if (!test_token::softhsm_installed()) GTEST_SKIP() << test_token::kNotInstalled;
  const Bytes enc = *hex::decode("404142434445464748494a4b4c4d4e4f");
  const Bytes mac = *hex::decode("505152535455565758595a5b5c5d5e5f");
  const Bytes dek = *hex::decode("606162636465666768696a6b6c6d6e6f");
  auto& store = test_token::SoftHsm::process();
  // The labels given here and the token name in the next call are what the profile's `pkcs11:`
  // entries below refer to. The two places have to be changed together, or the keys are not found.
  const std::vector<test_token::TestKey> keys_in_token = {{"a73c-enc", enc}, {"a73c-mac", mac}, {"a73c-dek", dek}};
  ASSERT_TRUE(store.add_token("vx-ulvo-line", keys_in_token).has_value());
  // The PIN is supplied through this callback when a token asks for it, so the profile text below
  // names only the module, the token and the objects and holds no PIN.
  scp03::TokenAccess::process().set_pin_source(
      [](std::string_view token) { return test_token::SoftHsm::process().pin(token); });
  auto set = station::parse_profiles(fmt::format(
      "[[profiles]]\nlabel = \"A73C line keys\"\noef_id = \"A73C\"\npkcs11_module = \"{}\"\n"
      "s_enc = \"pkcs11:token=vx-ulvo-line;object=a73c-enc\"\ns_mac = \"pkcs11:token=vx-ulvo-line;object=a73c-mac\"\n"
      "s_dek = \"pkcs11:token=vx-ulvo-line;object=a73c-dek\"\n",
      test_token::kSoftHsmModule));
  ASSERT_TRUE(set.has_value()) << set.error();
  // The callback can be called repeatedly and hands out a fresh clone each time. The shared
  // pointer keeps the parsed profile alive after `set` has been moved from, for as long as a copy
  // of the callback exists.
  auto profile = std::make_shared<station::KeyProfile>(std::move(set->front()));
  deps.card.a73c_profile = [profile]() -> std::expected<station::KeyProfile, std::string> { return profile->clone(); };

  arm();
  const auto result = run();
  const auto* summary = summary_of(result);
  ASSERT_NE(summary, nullptr) << std::get<std::string>(result);
  EXPECT_TRUE(summary->success) << summary->error.value_or("");
  EXPECT_NE(summary->audit_json.find("\"passed\": true"), std::string::npos) << "the read-back, signature included";
  EXPECT_TRUE(logs.has(log::Level::Info, "ULVO private key: 48 bytes, forwarded as-is (the DEK is in a token: the fob's "
                                         "signature proves the key)"));
  // The test put the DEK into the token itself and so knows its value, which makes it possible to
  // check that its hex form appears in no log line.
  EXPECT_FALSE(logs.mentions(hex::encode(dek)));
}

TEST_F(UlvoFlowTest, ExtraDataDescribesTheInitializeUpdateExchangeByteForByte) {
  // Everything that goes into the extra data is pinned in this test: card UID, both challenges,
  // sequence counter, clock and station id. Only with all of them fixed can the JSON be compared
  // as one literal string.
  vfob::FobConfig config;
  // The card manager settings are optional and have to be set to a value before the lines below
  // can write to their fields.
  config.card_manager = vfob::CardManagerConfig{};
  config.card_manager->card_uid =
      std::array<std::uint8_t, 10>{0x5A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  config.card_manager->card_challenge = std::array<std::uint8_t, 8>{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
  config.card_manager->sequence_counter = 0x00012A;
  place(vfob::FobSetup::kDefault, config);
  const scp03::Challenge host{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  deps.card.host_challenge = [host]() -> std::expected<scp03::Challenge, scp03::ScpError> { return host; };
  // The clock supplies the last part of the transaction id. The expected
  // "LINE-7-5a010203-1700000123" is the station id, the first four bytes of the card UID in
  // lower-case hex, and these seconds since the epoch.
  deps.card.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000123)); };
  ConfigOptions options;
  options.station_id = "LINE-7";
  arm(options);

  const auto result = run();
  ASSERT_NE(summary_of(result), nullptr) << std::get<std::string>(result);
  EXPECT_TRUE(summary_of(result)->success);

  // The card cryptogram as the key server's own SCP03 code computes it for these keys.
  const auto session = key_server::derive_session_keys(key_server::development_keys(), host,
                                                       {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8});
  ASSERT_TRUE(session.has_value()) << session.error();
  const auto cryptogram =
      key_server::card_cryptogram(session->s_mac.view(), host, {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8});
  ASSERT_TRUE(cryptogram.has_value());

  const auto request = keys.server().request_log().last_container_request;
  ASSERT_TRUE(request.has_value());
  // Compared as text and not as parsed JSON, so the alphabetical order of the keys, the missing
  // spaces and the lower-case hex all count. The counter 0x00012A has to keep its leading zeros
  // and appear as the six digits "00012a".
  EXPECT_EQ(form_field(request->fields, "extra"),
            R"({"fob":{"key_version":"48","oef":"A73C","uid":"5a010203040506070809"},"keyBundleType":"dev",)"
            R"("scp03":{"card_challenge":"c1c2c3c4c5c6c7c8","card_cryptogram":")" +
                hex::encode(*cryptogram) +
                R"(","host_challenge":"1122334455667788","sequence_counter":"00012a"},"station_id":"LINE-7",)"
                R"("transaction_id":"LINE-7-5a010203-1700000123"})");
  EXPECT_EQ(form_field(request->fields, "typeID"), "0x0900");
  EXPECT_EQ(form_field(request->fields, "seedUUID"), connection.seed.seed_uuid);
  EXPECT_EQ(form_field(request->fields, "productSerial"), "VX-" + chip_uid_hex());
}

// No key in any output of a server-driven run: the session keys (known here from fixed
// challenges), the static keys, the container key and the keys the fob received.
TEST_F(UlvoFlowTest, NoKeyInAnyOutputOfAServerDrivenRun) {
  // Fixed once and used twice: the fob answers with this challenge, and the derivation below
  // repeats it. If the two differed, the derived session keys would not be those of the run and
  // the search would look for the wrong bytes.
  const scp03::Challenge card{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
  vfob::FobConfig config;
  config.card_manager = vfob::CardManagerConfig{};
  config.card_manager->card_challenge = std::array<std::uint8_t, 8>{card[0], card[1], card[2], card[3],
                                                                    card[4], card[5], card[6], card[7]};
  place(vfob::FobSetup::kDefault, config);
  const scp03::Challenge host{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  deps.card.host_challenge = [host]() -> std::expected<scp03::Challenge, scp03::ScpError> { return host; };
  arm();
  const auto result = run();
  const auto* summary = summary_of(result);
  ASSERT_NE(summary, nullptr) << std::get<std::string>(result);
  // Success is required, not just expected. A run that stopped early would not have written the
  // keys to the fob, and finding no key in its output would prove little.
  ASSERT_TRUE(summary->success) << summary->error.value_or("");

  Canaries canaries;
  const auto statics = key_server::development_keys();
  // Session keys are not handed out by the flow, so they are worked out again from the static keys
  // and the two fixed challenges. This only gives the keys of the run because both sides'
  // challenges are known.
  const auto session = key_server::derive_session_keys(statics, host, card);
  ASSERT_TRUE(session.has_value()) << session.error();
  canaries.add("session S-ENC", session->s_enc.view());
  canaries.add("session S-MAC", session->s_mac.view());
  canaries.add("session S-RMAC", session->s_rmac.view());
  canaries.add("static S-ENC", statics.enc);
  canaries.add("static S-MAC", statics.mac);
  canaries.add("static DEK", statics.dek);
  ASSERT_TRUE(connection.container_key.has_value());
  canaries.add("container key", connection.container_key->bytes.view());
  // The count makes sure that the fob really received its keys and that they are part of the
  // search. Without it, an empty set of fob keys would pass unnoticed.
  ASSERT_EQ(canaries.add_fob_keys(*fob), 3u) << "the fob holds a private-key DGI, its scalar and an IRK";

  std::vector<std::string> leaks;
  // Finds are collected together with the place they were found in, and checked once at the end,
  // so a single failing run lists every leak instead of just the first.
  const auto scan = [&](std::string_view where, std::string_view text) {
    for (const auto& found : canaries.found_in(where, text)) leaks.push_back(found);
  };
  scan("record", summary->audit_json);
  // The placeholder shows that the record does contain the entry for the private key with its data
  // replaced. Otherwise the key could be missing from the record simply because the step was never
  // recorded.
  EXPECT_NE(summary->audit_json.find("<redacted 48 bytes>"), std::string::npos) << "the private-key DGI's data";
  for (const auto& row : rows()) scan("rows", row);
  for (const auto& line : logs.lines()) scan("log", line.text());
  EXPECT_TRUE(leaks.empty()) << ::testing::PrintToString(leaks);
}

// Each fault stays in place for the whole run, so the retry meets it again and the run ends with
// an error text instead of a summary. The point is what happens in between: a second container is
// requested, but the applet on the card is left alone.
TEST_F(UlvoFlowTest, ServerSideFailuresAreRetriedOnceWithANewContainer) {
  arm();
  struct Case {
    std::string name;
    std::function<void(Behaviour&)> fault;
    std::string_view failing_row;  // empty: the delivery set-up failed, no row says so
    std::string row_text;          // a prefix
    std::string final_text;        // a prefix
  };
  const Case cases[] = {
      {"bad signature", [](Behaviour& b) { b.container.bad_signature = true; }, rows::kVerifySignature,
       "container signature INVALID: RSA mismatch: dec[0..16]=",
       "container signature INVALID: RSA mismatch: dec[0..16]="},
      {"payload under another key", [](Behaviour& b) { b.container.wrong_payload_key = true; }, rows::kDecrypt,
       "invalid payload start code: 0x", "decrypt: invalid payload start code: 0x"},
      {"container request refused",
       [](Behaviour& b) {
         b.failures[Endpoint::kContainers] = {503, "maintenance", 2};
       },
       rows::kGenerate, "generate container: HTTP 503: maintenance", "generate container: HTTP 503: maintenance"},
      {"private key for another card",
       [](Behaviour& b) { b.container.private_key = key_server::PrivateKeyBlob::kWrongDek; },
       {},
       "",
       "ULVO private key: S-DEK decryption has no valid ISO 9797-1 M2 padding (wrong key or format?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(vfob::FobSetup::kDefault);
    // The reset has to come before the new fault: it removes the previous case's fault and would
    // remove this one too. It also starts the request counts afresh, which the exact numbers at
    // the end of the loop rely on.
    keys.server().reset();
    keys.server().update_behaviour(c.fault);
    logs.clear();

    const auto result = run();
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    const std::string& text = std::get<std::string>(result);
    EXPECT_TRUE(text.starts_with(c.final_text)) << text;

    // Both attempts stop at the same row; a retry header between them, no re-install.
    const auto lines = rows();
    std::vector<std::string> attempt;
    if (c.failing_row.empty()) {
      attempt = concat({successful_attempt_rows()});
      // The store row is the twelfth of a successful attempt. Its "done" text is replaced on the
      // next line, since the row was opened but never finished. If a row is added or removed ahead
      // of it, the 12 has to follow.
      attempt.resize(12);  // up to "Store Personalization Data", which the attempt never ended
      attempt.back() = std::string(rows::kStore) + ": failed (" + std::string(rows::kNotCompleted) + ")";
    } else {
      // With an empty detail the last line reads "<row>: failed ()". Cutting off the final bracket
      // leaves "<row>: failed (", which is a prefix of the real line whatever detail follows.
      attempt = attempt_failing_at(c.failing_row, "");
      attempt.back().resize(attempt.back().size() - 1);  // compared as a prefix below
    }
    // The closing line is built from the text the run returned, because its tail can vary, as with
    // the bytes of an RSA mismatch. The start of that text was checked above.
    const auto expected =
        concat({{header(rows::kReadKeyFobId)}, attempt, {header(rows::kRetryServer)}, attempt, {failure(text)}});
    // The lengths have to match before the loop, which indexes both lists. As the loop compares
    // prefixes only, this is also what catches additional rows.
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i] << " vs " << expected[i];
      if (!c.failing_row.empty() && lines[i].starts_with(std::string(c.failing_row) + ": failed")) {
        EXPECT_TRUE(lines[i].starts_with(std::string(c.failing_row) + ": failed (" + c.row_text)) << lines[i];
      }
    }

    const auto log = keys.server().request_log();
    // One container for each of the two attempts, and no usage report, since neither container
    // ended up on a finished fob.
    EXPECT_EQ(log.count(Endpoint::kContainers), 2);
    EXPECT_EQ(log.count(Endpoint::kUsage), 0);
    EXPECT_FALSE(reinstalled(*sim));
    const auto warnings = logs.messages(log::Level::Warn);
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Provisioning failed at ULVO/server stage, retrying once"),
              warnings.end());
    // Both attempts fail, yet just one warning may end in this suffix. The search before it looks
    // for the separate message that announces the retry.
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& w) { return w.ends_with(" \u2014 ULVO/server stage"); }),
              1);
  }
}

// Keys that do not match the card's: its cryptogram does not verify with the session keys the
// server sent, or the server itself refuses the fob's cryptogram (422). One INITIALIZE UPDATE,
// no second container, no re-install. A card manager may count failed authentications.
TEST_F(UlvoFlowTest, KeysThatDifferFromTheCardsAreNotTriedAgain) {
  arm();
  struct Case {
    const char* name;
    vfob::FobSetup fob;
    std::function<void(Behaviour&)> server;
    std::string text;  // a prefix
  };
  const Case cases[] = {
      {"session keys that do not verify", vfob::FobSetup::kDefault,
       [](Behaviour& b) { b.container.wrong_session_keys = true; },
       "ULVO session key mismatch: card cryptogram verification failed"},
      {"the server refuses the cryptogram", vfob::FobSetup::kKeysDiffer, [](Behaviour&) {},
       "generate container: HTTP 422: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A newly placed fob for each case, so that the count of INITIALIZE UPDATE commands below
    // covers this run alone.
    place(c.fob);
    keys.server().reset();
    keys.server().update_behaviour(c.server);
    logs.clear();
    const auto result = run();
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_TRUE(std::get<std::string>(result).starts_with(c.text)) << std::get<std::string>(result);
    // The mismatch is found in two different places, by the station in the first case and by the
    // server in the second, but both have to lead to the same verdict kind.
    EXPECT_EQ(verdict_kind, provision::ErrorKind::KeysDiffer);
    EXPECT_EQ(verdict_chip_uid, chip_uid_hex());
    EXPECT_EQ(keys.server().request_log().count(Endpoint::kContainers), 1);
    EXPECT_FALSE(reinstalled(*sim));
    std::size_t initialize_updates = 0;
    for (const auto& exchange : fob->log()) {
      // Instruction 0x50 is INITIALIZE UPDATE. The comparison adds 1 or 0 to the count, and the
      // length test in front of it keeps a one-byte command from being read past its end. A second
      // one would mean another authentication had been started.
      initialize_updates += exchange.command.size() >= 2 && exchange.command[1] == 0x50;
    }
    EXPECT_EQ(initialize_updates, 1u);
    const auto errors = logs.messages(log::Level::Error);
    EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                           [](const std::string& e) { return e.find("the fob's keys differ; no retry") != std::string::npos; }),
              errors.end());
  }
}

// The status is taken only from a text that starts with "HTTP ", a number and a colon. Zero is a
// valid result and stands for a request that got no HTTP answer, so callers have to tell it apart
// from `nullopt`.
TEST(UlvoApi, TheHttpStatusOfAnError) {
  EXPECT_EQ(ulvo::http_status_of("HTTP 422: card cryptogram does not match key bundle 'dev'"), 422);
  EXPECT_EQ(ulvo::http_status_of("HTTP 0: connection refused"), 0);
  // In turn: nothing at all, no number, no colon after the number, no digits, no HTTP prefix, and
  // a number too large for a status.
  for (const char* none : {"", "HTTP", "HTTP 422", "HTTP abc: x", "TLS handshake failed", "HTTP 99999: x"}) {
    EXPECT_EQ(ulvo::http_status_of(none), std::nullopt) << none;
  }
}

// Serves both as the detail of the failed row and as the error in the summary, which have to be
// the same text.
constexpr const char* kSignatureFailure = "Validation failed: signature: ECDSA verify failed";

// The counterpart to the server-side failures: here the applet is installed again before the one
// retry. The two rejected commands fail once, so the retry succeeds, while the fob with the wrong
// signature fails in the same way again and the second failure is final.
TEST_F(UlvoFlowTest, CardSideFailuresReinstallTheAppletAndRetryOnce) {
  arm();
  struct Case {
    std::string name;
    vfob::FobSetup setup;
    std::function<void(vfob::VirtualFob&)> fault;
    std::vector<std::string> first_attempt;
    bool second_succeeds;
    std::string final_text;  // when the second does not succeed
  };
  const Case cases[] = {
      {"EXTERNAL AUTHENTICATE rejected", vfob::FobSetup::kDefault,
       [](vfob::VirtualFob& f) { f.on_command(vfob::fail_at_instruction(0x82, 1, 0x6982)); },
       attempt_failing_at(rows::kExternalAuthenticate, "EA: card rejected (EXTERNAL AUTHENTICATE): SW 6982"), true, ""},
      {"INITIALIZE UPDATE rejected", vfob::FobSetup::kDefault,
       [](vfob::VirtualFob& f) { f.on_command(vfob::fail_at_instruction(0x50, 1, 0x6A88)); },
       attempt_failing_at(rows::kInitializeScp03, "INIT UPDATE failed: SW 6A88"), true, ""},
      {"GA signature invalid", vfob::FobSetup::kWrongSignature, nullptr,
       attempt_failing_at(rows::kVerifyCerts, kSignatureFailure), false, kSignatureFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.setup);
    // The wrong-signature case brings its fault with the fob set-up and leaves this function
    // empty; calling an empty `std::function` throws.
    if (c.fault) c.fault(*fob);
    keys.server().reset();
    logs.clear();

    const auto result = run();
    const auto* summary = summary_of(result);
    ASSERT_NE(summary, nullptr) << std::get<std::string>(result);
    EXPECT_EQ(summary->success, c.second_succeeds) << summary->error.value_or("");
    const std::vector<std::string> second =
        c.second_succeeds
            ? concat({successful_attempt_rows(), {"== SUCCESS (done)"}})
            : concat({attempt_failing_at(rows::kVerifyCerts, kSignatureFailure), {failure(c.final_text)}});
    // The first attempt's failure closes with no "== FAILURE" line of its own. That line, or the
    // success line, comes only after the retry, so the display shows one verdict for the fob.
    EXPECT_EQ(rows(), concat({{header(rows::kReadKeyFobId)},
                              c.first_attempt,
                              {header(rows::kReinstallHeader), done(rows::kReinstall), header(rows::kRetry)},
                              second}));
    if (!c.second_succeeds) {
      EXPECT_EQ(summary->error, c.final_text);
    }
    EXPECT_TRUE(reinstalled(*sim));
    EXPECT_TRUE(logs.has(log::Level::Warn, "Provisioning failed at card stage, will re-install and retry"));
    EXPECT_TRUE(logs.has(log::Level::Info, "Re-install succeeded, retrying provisioning"));

    // Usage is reported for the container of the successful attempt only.
    const auto log = keys.server().request_log();
    // The last container issued is the retry's, whether or not the first attempt got far enough to
    // ask for one. A container used up by a failed attempt must not be reported.
    EXPECT_EQ(log.count(Endpoint::kUsage), c.second_succeeds ? 1 : 0);
    if (c.second_succeeds) {
      ASSERT_TRUE(log.last_usage.has_value());
      EXPECT_EQ(log.last_usage->container_uuid, log.containers.back().uuid);
    }
  }
}

// Once the station is closing, a failed attempt is the verdict: no re-install, no retry.
TEST_F(UlvoFlowTest, AClosingStationStartsNoRetry) {
  arm();
  place(vfob::FobSetup::kWrongSignature);
  // The callback says "stopping" from the very start, yet the rows below run up to the certificate
  // check. An attempt that has begun is carried through, and only the re-install and retry that
  // this fob would otherwise get are left out.
  deps.card.stopping = [] { return true; };
  const auto result = run();
  const auto* summary = summary_of(result);
  ASSERT_NE(summary, nullptr) << std::get<std::string>(result);
  EXPECT_FALSE(summary->success);
  // The error is an optional string and is compared by content; a missing error would count as
  // different.
  EXPECT_EQ(summary->error, kSignatureFailure);
  EXPECT_EQ(rows(), concat({{header(rows::kReadKeyFobId)},
                            attempt_failing_at(rows::kVerifyCerts, kSignatureFailure),
                            {failure(kSignatureFailure)}}));
  EXPECT_FALSE(reinstalled(*sim));
  EXPECT_EQ(keys.server().request_log().containers.size(), 1u);
}

// A fob that does not give back what was written is a failure (after the one re-install and
// retry), its record says so, and its container is never reported as used.
TEST_F(UlvoFlowTest, ReadBackFaultsFailTheFobAndReportNoUsage) {
  arm();
  // A second PKI and a container made from it supply a device certificate that is well formed but
  // was not the one written to this fob. The third case lets the fob return it on read-back.
  auto other_pki = fixtures::make_certs_folder(dir.path() / "other-certs");
  ASSERT_TRUE(other_pki.has_value()) << other_pki.error();
  auto foreign = fixtures::make_container_folder(*other_pki, dir.path(), "FESN0042", std::string(40, 'c'));
  ASSERT_TRUE(foreign.has_value()) << foreign.error();
  struct Case {
    std::string name;
    vfob::FobConfig config;
    std::string failed_check;
    std::string error_part;
  };
  const vfob::FobConfig no_cms = fob_without_cms_certificate();
  const vfob::FobConfig no_spid = fob_without_spid();
  const vfob::FobConfig other_cert = fob_with_device_certificate(foreign->device_cert_der);
  const Case cases[] = {
      {"CMS certificate read fails", no_cms, "certificates", "certificates not read: CMS"},
      {"SPID read fails", no_spid, "SPID", "SPID not read"},
      {"another fob's certificate", other_cert, "device certificate", "device certificate differs from the one written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(vfob::FobSetup::kDefault, c.config);
    keys.server().reset();

    const auto result = run();
    const auto* summary = summary_of(result);
    ASSERT_NE(summary, nullptr) << std::get<std::string>(result);
    EXPECT_FALSE(summary->success);
    EXPECT_TRUE(summary->error.value_or("").starts_with("Validation failed: ")) << summary->error.value_or("");
    EXPECT_NE(summary->error.value_or("").find(c.error_part), std::string::npos) << summary->error.value_or("");
    EXPECT_EQ(rows().back(), failure(*summary->error));
    const auto record = nlohmann::json::parse(summary->audit_json);
    EXPECT_EQ(record["overall_result"], "Failure");
    // One entry must have both the expected name and `passed` set to false. Other checks may fail
    // along with it, so the test does not demand that it is the only one.
    bool named = false;
    for (const auto& check : record["validation"]["checks"]) {
      named = named || (check["check"] == c.failed_check && check["passed"] == false);
    }
    EXPECT_TRUE(named) << record["validation"].dump();
    EXPECT_EQ(keys.server().request_log().count(Endpoint::kUsage), 0);
  }
}

// The usage report comes after the fob is finished, so neither leaving it out nor having it
// refused may turn a success into a failure. A refused report is sent once and not repeated, and
// leaves only a warning.
TEST_F(UlvoFlowTest, UsageReportFollowsTheFlagAndNeverChangesTheResult) {
  arm();
  struct Case {
    std::string name;
    bool flag;
    int usage_status;
    int puts;
    log::Level level;
    std::string log_start;
  };
  const Case cases[] = {
      {"flag cleared", false, 200, 0, log::Level::Info, "Report Usage skipped: checkbox disabled"},
      {"usage refused", true, 500, 1, log::Level::Warn, "Report Usage failed: HTTP 500: usage store down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(vfob::FobSetup::kDefault);
    keys.server().reset();
    keys.server().update_behaviour([&](Behaviour& b) {
      b.usage_status = c.usage_status;
      b.usage_body = "usage store down";
    });
    // The flag keeps its value between runs, so each case sets it before its own.
    report_usage->store(c.flag);
    logs.clear();

    const auto result = run();
    const auto* summary = summary_of(result);
    ASSERT_NE(summary, nullptr) << std::get<std::string>(result);
    EXPECT_TRUE(summary->success);
    EXPECT_EQ(rows().back(), "== SUCCESS (done)");
    EXPECT_EQ(keys.server().request_log().count(Endpoint::kUsage), c.puts);
    const auto messages = logs.messages(c.level);
    // The search compares whole messages, so the text in the table has to be the complete log line
    // and not just its beginning.
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.log_start), messages.end())
        << ::testing::PrintToString(messages);
  }
}

TEST_F(UlvoFlowTest, FobLiftedAfterItsContainerWasGenerated) {
  arm();
  std::atomic<bool> lifted{false};
  // The hook runs after a request to the server, and the first one here is the container request.
  // `exchange` returns the old value, so the card is removed the first time only. The next command
  // to the card is EXTERNAL AUTHENTICATE, which is where the error appears.
  deps.on_server_request = [&](std::chrono::nanoseconds) {
    if (!lifted.exchange(true)) sim->remove_card(kReader);
  };
  const auto result = run();
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  const std::string& text = std::get<std::string>(result);
  EXPECT_TRUE(text.starts_with("EA: transport: ")) << text;
  EXPECT_EQ(verdict_kind, provision::ErrorKind::FobLifted);
  // The re-install finds no card to connect to, so the first attempt's error is final.
  auto lines = rows();
  // Counted from zero: one header, ten rows of the attempt up to the failed EXTERNAL AUTHENTICATE,
  // and the re-install header fill places 0 to 11. The re-install row is then at 12 and the
  // verdict at 13, which gives 14 lines.
  const std::size_t reinstall_row = 12;
  ASSERT_EQ(lines.size(), reinstall_row + 2) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[reinstall_row].starts_with(std::string(rows::kReinstall) + ": failed (connect: "))
      << lines[reinstall_row];
  // The end of the connect error is not fixed, so once its start has been checked the line is
  // replaced by a marker. The remaining lines can then be compared exactly.
  lines[reinstall_row] = "(re-install)";
  EXPECT_EQ(lines, concat({{header(rows::kReadKeyFobId)},
                           attempt_failing_at(rows::kExternalAuthenticate, text),
                           {header(rows::kReinstallHeader), "(re-install)", failure(text)}}));
  const auto errors = logs.messages(log::Level::Error);
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& e) {
    return e.starts_with("Re-install failed: connect: ");
  })) << ::testing::PrintToString(errors);
  EXPECT_EQ(keys.server().request_log().count(Endpoint::kContainers), 1);
  EXPECT_EQ(keys.server().request_log().count(Endpoint::kUsage), 0);
}

// Another fob laid down in this one's place: the flow stops at the first connection that
// finds it, sends it nothing but the UID read, reports no usage and names both UIDs.
TEST_F(UlvoFlowTest, AnotherFobInThePlaceOfTheOneBeingProvisionedIsNeverWritten) {
  arm();
  struct Case {
    std::string name;
    std::function<void(vfob::VirtualFob&)> fault;  // on the first fob
    int swap_before_connect;
  };
  // Both cases swap the fob before the second connection, but that connection serves a different
  // purpose in each. In an undisturbed run it is the validation after delivery; when EXTERNAL
  // AUTHENTICATE is rejected it is the re-install.
  const Case cases[] = {
      {"before the delivery's validation", nullptr, 2},
      {"before the re-install after a card-side failure",
       [](vfob::VirtualFob& f) { f.on_command(vfob::fail_at_instruction(0x82, 1, 0x6982)); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(vfob::FobSetup::kDefault);
    if (c.fault) c.fault(*fob);
    keys.server().reset();
    // Wraps the simulated reader as it stands after `place`, and is made anew for each case so
    // that its count of connections starts from zero.
    auto swapping = std::make_shared<SwappingBackend>(sim, kReader);
    deps.card.backend = swapping;
    vfob::FobConfig config;
    // The second fob differs from the first in its UID and is otherwise a normal one that could be
    // provisioned, so only the UID comparison can stop the flow.
    config.uid = vfob::next_uid(fob->uid());
    auto second = vfob::make_fob(vfob::FobSetup::kDefault, std::move(config));
    swapping->swap_before_connect(c.swap_before_connect, second);

    const auto result = run();
    const std::string expected = station::different_fob_text(hex::encode(fob->uid()), hex::encode(second->uid()));
    // Depending on where the swap is noticed, the run ends with a summary or with a bare text.
    // Both have to give the same message, and a summary's record must also name the UID that was
    // found.
    if (const auto* summary = summary_of(result)) {
      EXPECT_FALSE(summary->success);
      EXPECT_EQ(summary->error, expected);
      EXPECT_NE(summary->audit_json.find("\"found_uid\": \"" + hex::encode(second->uid()) + "\""), std::string::npos);
    } else {
      EXPECT_EQ(std::get<std::string>(result), expected);
    }
    EXPECT_EQ(swapping->connects(), c.swap_before_connect) << "no attempt after the other fob was found";
    EXPECT_EQ(keys.server().request_log().count(Endpoint::kUsage), 0);
    // Class byte 0xFF marks PC/SC commands such as the UID read, while commands to the card
    // manager or the applet use other classes. One such command in the second fob's log would mean
    // the flow had started to work on the wrong fob.
    for (const auto& exchange : second->log()) EXPECT_EQ(exchange.command.at(0), 0xFF) << hex::encode(exchange.command);
  }
}

}  // namespace
}  // namespace vx::ulvo_flow::testing
