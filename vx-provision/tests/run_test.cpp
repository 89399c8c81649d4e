// Whole provisioning runs against the virtual fob on the simulated PC/SC service.
#include "vx/provision/run.hpp"
#include "vx/scp03/key_check_value.hpp"

#include <fmt/format.h>

#include <optional>

#include "run_fixture.hpp"
#include "vx/fixtures/log_capture.hpp"
#include "vx/provision/audit.hpp"
#include "vx/scp03/commands.hpp"

namespace vx::provision {
namespace {

using testing::kEnc;
using testing::kMac;
using testing::kReader;
using testing::RunBench;

// Entries without a label are skipped. Answers carry none in these runs, so the result has one
// string per labelled command, in sending order, and distances within it count commands.
std::vector<std::string> labels(const ApduTrace& trace) {
  std::vector<std::string> out;
  for (const auto& entry : trace) {
    if (entry.label) out.push_back(*entry.label);
  }
  return out;
}

// Compares three views of one successful run: the report, the state the virtual fob ended in, and
// the folder read again through read_container_folder.
TEST_F(RunBench, StaticKeysRunWritesWhatTheFolderHolds) {
  const RunResult result = run();
  ASSERT_FALSE(result.error.has_value()) << result.error->text();
  const RunReport& report = result.report;
  EXPECT_FALSE(report.failed);
  EXPECT_EQ(report.stage_reached, ProvisioningStage::PostPersonalization);
  EXPECT_EQ(report.transaction_id, container_.folder.filename().string());
  EXPECT_EQ(report.fob_uid, fob->uid());
  EXPECT_EQ(report.timestamp_iso8601, "2026-03-01T08:05:09Z");
  // The fob starts at 0x0000, the step adds bit 0x0002, and true says that a write took place.
  EXPECT_EQ(report.sleep_mode, (SleepModeOutcome{0x0000, 0x0002, true}));

  const auto applet = fob->fob_applet();
  ASSERT_TRUE(applet.has_value());
  EXPECT_EQ(applet->lifecycle, vfob::FobLifecycle::kFactory);
  ASSERT_TRUE(applet->private_scalar.has_value());
  // The scalar travels encrypted under the DEK, so a match with the container's plain scalar shows
  // that the fob could decrypt and unpad it.
  EXPECT_EQ(hex::encode(*applet->private_scalar), hex::encode(container_.scalar.view()));
  auto certs = source::load_factory_certs(pki_.certs_dir.string());
  const auto items = source::read_container_folder(container_.folder, *certs);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(applet->dgis.size(), items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto& item = (*items)[i];
    // The two tag bytes are joined big-endian: A0 06 becomes 0xA006. Comparing by index also pins
    // the delivery order to the folder's order.
    EXPECT_EQ(applet->dgis[i].tag, (item.tag[0] << 8) | item.tag[1]);
    // An item flagged for encryption holds its plain value here, which is not what was sent, so
    // its value is left out; the scalar has its own check above.
    if (!item.encrypt) {
      EXPECT_EQ(hex::encode(applet->dgis[i].value), hex::encode(item.value.view())) << i;
    }
  }
  EXPECT_EQ(applet->post_personalization.size(), 2u);

  // The trace alternates TX and RX; the IRK block and the private-key block leave their key
  // data out, keeping the header, the DGI tag and length, and the MAC.
  for (std::size_t i = 0; i < report.apdu_trace.size(); ++i) {
    EXPECT_EQ(report.apdu_trace[i].direction, i % 2 == 0 ? Direction::Tx : Direction::Rx) << i;
  }
  const std::string irk_hex = hex::encode(container_.irk.view());
  bool irk_block_seen = false;
  for (const auto& entry : report.apdu_trace) {
    // Searches every entry, not just the IRK block, so a copy in an answer or another command
    // would show up too.
    EXPECT_EQ(hex::encode(entry.apdu).find(irk_hex), std::string::npos) << "the IRK leaked into the trace";
    if (entry.label && entry.label->starts_with("STORE DATA BLE IRK")) {
      irk_block_seen = true;
      ASSERT_TRUE(entry.redacted.has_value());
      // The offset counts from the start of the APDU: 5 header bytes plus the 3-byte DGI header.
      // The length is that of the IRK.
      EXPECT_EQ(*entry.redacted, (Redaction{5 + 3, 16}));
      // The redacted bytes are really gone from the stored APDU, not just masked when printed: 16
      // bytes remain where 32 were sent.
      EXPECT_EQ(entry.apdu.size(), 5u + 3 + 8) << "header, DGI tag and length, MAC";
      // The DGI length byte 10 (16) stays readable, and trace_hex puts its marker where the key
      // was.
      EXPECT_TRUE(trace_hex(entry).starts_with(hex::encode(ByteView(entry.apdu.data(), 5)) + "a00610<redacted 16 bytes>"))
          << trace_hex(entry);
    }
    if (entry.label && entry.label->starts_with("STORE DATA Private Key")) {
      ASSERT_TRUE(entry.redacted.has_value());
      EXPECT_EQ(entry.redacted->length, 48u) << "the encrypted scalar with its padding";
    }
  }
  // Without this flag the checks inside the loop would pass unnoticed if no label matched.
  EXPECT_TRUE(irk_block_seen);
  // Certificates take two blocks each here; the FACTORY command follows the last block.
  const auto names = labels(report.apdu_trace);
  const auto first_block = std::find(names.begin(), names.end(), "STORE DATA Private Key (P2=00) (SM)");
  ASSERT_NE(first_block, names.end());
  const auto factory = std::find_if(names.begin(), names.end(),
                                    [](const std::string& n) { return n.starts_with("STORE DATA \u2192 FACTORY"); });
  ASSERT_NE(factory, names.end());
  // Both iterators point into the same label list, so their distance is the number of payload
  // blocks sent before the FACTORY command.
  const std::size_t blocks = static_cast<std::size_t>(factory - first_block);
  // Blocks are numbered from 00, so the FACTORY command takes the next number, which equals the
  // block count: after blocks 00 to 09 it would be P2=0A.
  EXPECT_EQ(*factory, fmt::format("STORE DATA \u2192 FACTORY (P2={:02X}) (SM)", blocks));
  EXPECT_EQ(applet->blocks_received, blocks);
}

// The caller selects the applet and opens the channel before the run. Those exchanges go straight
// through the card session, so they do not appear in the run's trace.
TEST_F(RunBench, EstablishedSessionRunReusesTheCallersChannel) {
  auto card = transport::CardSession::connect(sim, kReader);
  ASSERT_TRUE(card.has_value());
  ASSERT_TRUE(card->transmit(scp03::select_aid(scp03::kAppletAidPrefix)).has_value());
  // Holds the session by reference, so card has to stay in place for as long as this function is
  // in use.
  const transport::Exchange plain = [&card](const transport::CommandApdu& c) { return card->transmit(c); };
  auto channel = scp03::open(plain, 0, kEnc, kMac, 1, testing::fixed_challenge());
  ASSERT_TRUE(channel.has_value()) << channel.error().text();
  auto source = source_for(fob->uid());
  // The channel is moved into the session together with the UID, since the run does not open the
  // channel itself; the local channel must not be used afterwards.
  const RunResult result = run_with_channel(EstablishedSession{std::move(*channel), fob->uid()}, source, *card,
                                            RunOptions{}, deps);
  ASSERT_FALSE(result.error.has_value()) << result.error->text();
  EXPECT_EQ(fob->fob_applet()->lifecycle, vfob::FobLifecycle::kFactory);
  EXPECT_EQ(result.report.sleep_mode, (SleepModeOutcome{0x0000, 0x0002, true}));
  EXPECT_EQ(labels(result.report.apdu_trace).front(), "GET DATA") << "no SELECT or channel opening of its own";
}

TEST_F(RunBench, SkipLifecycleStopsAfterThePayload) {
  RunOptions options;
  // Leaves out both the FACTORY command and the post-personalization commands, so the fob stays in
  // kPersonalizing with its payload written.
  options.skip_lifecycle = true;
  const RunResult result = run(options);
  ASSERT_FALSE(result.error.has_value());
  EXPECT_EQ(fob->fob_applet()->lifecycle, vfob::FobLifecycle::kPersonalizing);
  EXPECT_TRUE(fob->fob_applet()->post_personalization.empty());
}

TEST_F(RunBench, ContainerOfAnotherFobFailsBeforeAnyApdu) {
  // The four bytes go to the source only. The run still reads the real UID from the card, which is
  // why the report below names the fob's own.
  const RunResult result = run({}, Bytes{0x04, 0x00, 0x00, 0x00});
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.report.stage_reached, ProvisioningStage::FetchKeys);
  // The transaction id is taken from the fetched container, so it is still a placeholder when the
  // fetch fails.
  EXPECT_EQ(result.report.transaction_id, "<unknown>");
  EXPECT_EQ(result.error->text(), "source error: source I/O error: UID mismatch");
  // The UID read did reach the card, but it is not traced.
  EXPECT_TRUE(result.report.apdu_trace.empty());
  // The record is compared as a whole string, so field order, indentation and line breaks count as
  // well as the values.
  EXPECT_EQ(audit_json(result.report), R"json({
  "transaction_id": "<unknown>",
  "fob_uid": ")json" + hex::encode(fob->uid()) + R"json(",
  "timestamp_iso8601": "2026-03-01T08:05:09Z",
  "overall_result": "Failure",
  "stage_reached": "FetchKeys",
  "error": "source error: source I/O error: UID mismatch",
  "apdu_trace": []
})json");
}

TEST_F(RunBench, RejectionAtBlock02StopsTheDelivery) {
  // The count covers every command with instruction E2, which SET CONFIG shares with the payload
  // blocks; an additional E2 command before block 02 would shift the failure.
  fob->on_command(vfob::fail_at_instruction(0xE2, 4, 0x6A80));  // SET CONFIG, then blocks 00, 01, 02
  const RunResult result = run();
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.report.stage_reached, ProvisioningStage::PayloadDelivery);
  EXPECT_EQ(result.error->text(), "card rejected command (PAYLOAD_DELIVERY): 6A 80 (incorrect values in data field)");
  const auto names = labels(result.report.apdu_trace);
  // The rejected block is the last label: after a refusal the run sends neither the remaining
  // blocks nor the FACTORY command.
  EXPECT_EQ(names.back(), "STORE DATA Device Cert (P2=02) (SM)");
  // The sleep-mode write had already succeeded by then, yet a failed run reports no outcome for
  // it.
  EXPECT_FALSE(result.report.sleep_mode.has_value());
  EXPECT_EQ(fob->fob_applet()->lifecycle, vfob::FobLifecycle::kPersonalizing);
}

// A complete run first gives the number of APDUs and their labels. The loop then repeats the run
// on a new card for each position n, removes the card there, and derives the expected stage from
// the complete run's label at that position.
TEST_F(RunBench, CardRemovedAtAnyApduGivesAFailureAtTheRightStage) {
  const std::size_t total = sim->calls(sim::SimCall::kTransmit);
  const RunResult complete = run();
  ASSERT_FALSE(complete.error.has_value());
  // A difference of two readings, so transmits made before the run would not be counted.
  const std::size_t apdus = sim->calls(sim::SimCall::kTransmit) - total;
  ASSERT_GT(apdus, 15u);

  for (std::size_t n = 1; n <= apdus; ++n) {
    SCOPED_TRACE("card removed at APDU " + std::to_string(n));
    // Each round needs its own service and fob, because the previous round lost its card partway
    // through.
    fresh_card();
    sim->remove_card_at_transmit(n);
    const RunResult result = run();
    ASSERT_TRUE(result.error.has_value());
    EXPECT_TRUE(result.report.failed);
    EXPECT_FALSE(result.report.sleep_mode.has_value());
    EXPECT_EQ(result.error->kind, ProvisionError::Kind::Transport);
    // The stage of APDU n follows from what it was in the complete run.
    const auto expected = [&] {
      if (n == 1) return ProvisioningStage::ReadUid;
      // Each traced APDU has a TX and an RX entry, and tracing starts with APDU 2: APDU 2 is at
      // index 0, APDU 5 at index 6.
      const std::size_t index = 2 * (n - 2);  // TX entry of APDU n (the UID read is not traced)
      EXPECT_LT(index, complete.report.apdu_trace.size());
      const std::string label = complete.report.apdu_trace[index].label.value_or("");
      if (n <= 7) return ProvisioningStage::SleepModeConfig;  // SELECT, IU, EA, GET, SET, GET
      // This is the second SELECT, the one for the delivery channel. The stage is still FetchKeys
      // because it moves on only once that SELECT has been answered.
      if (label.starts_with("SELECT")) return ProvisioningStage::FetchKeys;
      if (label.starts_with("INITIALIZE") || label.starts_with("EXTERNAL")) return ProvisioningStage::ExternalAuthenticate;
      // Has to come before the plain STORE DATA check, whose prefix matches the lifecycle label
      // too.
      if (label.starts_with("STORE DATA \u2192")) return ProvisioningStage::LifecycleTransition;
      if (label.starts_with("STORE DATA")) return ProvisioningStage::PayloadDelivery;
      return ProvisioningStage::PostPersonalization;
    }();
    EXPECT_EQ(variant_name(result.report.stage_reached), variant_name(expected));
    // Losing the UID read leaves the trace empty, so there is no last entry to look at when n is
    // 1.
    if (n > 1) {
      ASSERT_FALSE(result.report.apdu_trace.empty());
      EXPECT_EQ(result.report.apdu_trace.back().direction, Direction::Tx) << "the lost command has no answer";
    }
  }
}

// Hands out one prepared input, whatever the UID.
class PreparedSource final : public source::ProvisioningSource {
 public:
  explicit PreparedSource(source::ProvisioningInput input) : input_(std::move(input)) {}
  // Builds a separate copy so that input_ stays whole and the source can be asked again. Secrets
  // are copied through clone(), field by field, so a field added to ProvisioningInput must be
  // added here or it arrives with its default value.
  std::expected<source::ProvisioningInput, source::SourceError> fetch(ByteView) override {
    source::ProvisioningInput copy;
    copy.container_name = input_.container_name;
    for (const auto& item : input_.items) copy.items.push_back(item.clone());
    copy.post_perso = input_.post_perso;
    copy.payload_dek = input_.payload_dek.clone();
    return copy;
  }

 private:
  source::ProvisioningInput input_;
};

// One plain 40-byte item and a DEK, with post_perso left empty. Each case below changes only what
// it needs to go wrong.
source::ProvisioningInput small_input() {
  source::ProvisioningInput input;
  input.container_name = "prepared";
  input.items.push_back({Bytes{0xA0, 0x01}, SecretBytes(Bytes(40, '7')), false});
  input.payload_dek = SecretBytes(testing::kDek);
  return input;
}

TEST_F(RunBench, PreparedInputsThatGoWrongEarlyOrEndQuietly) {
  auto card = transport::CardSession::connect(sim, kReader);
  ASSERT_TRUE(card.has_value());
  // Takes card by reference, so the session assigned to card further down is the one the last case
  // uses.
  const auto run_prepared = [&](source::ProvisioningInput input) {
    PreparedSource source(std::move(input));
    return run_with_channel(StaticKeysSession{SecretBytes(kEnc), SecretBytes(kMac)}, source, *card, RunOptions{}, deps);
  };

  auto empty = small_input();
  empty.items.clear();
  const RunResult no_items = run_prepared(std::move(empty));
  ASSERT_TRUE(no_items.error.has_value());
  EXPECT_EQ(no_items.error->text(), "invalid provisioning input: no personalization items");
  // An empty item list is refused before the sleep-mode step begins, hence the empty trace.
  EXPECT_EQ(no_items.report.stage_reached, ProvisioningStage::FetchKeys);
  EXPECT_TRUE(no_items.report.apdu_trace.empty());

  auto long_tag = small_input();
  // Added after a well-formed item, to show that one bad tag holds back the good item as well.
  long_tag.items.push_back({Bytes{0xA0, 0x02, 0x00}, SecretBytes(Bytes{0x30, 0x00}), false});
  const RunResult bad_tag = run_prepared(std::move(long_tag));
  ASSERT_TRUE(bad_tag.error.has_value());
  EXPECT_EQ(bad_tag.error->text(), "invalid provisioning input: DGI tag must be 2 bytes, got 3");
  // The tag is checked only when the payload is encoded, so by then the sleep-mode step and the
  // channel opening have already run.
  EXPECT_EQ(bad_tag.report.stage_reached, ProvisioningStage::PayloadDelivery);
  // No payload block with these labels may have gone out. The sleep-mode write is also a STORE
  // DATA, but its label has P1=88 and does not match.
  for (const auto& name : labels(bad_tag.report.apdu_trace)) {
    EXPECT_FALSE(name.starts_with("STORE DATA (P1=00") || name.starts_with("STORE DATA SPID")) << name;
  }

  fresh_card();
  // The old session belongs to the service that fresh_card() has just replaced.
  card = transport::CardSession::connect(sim, kReader);
  const RunResult quiet = run_prepared(small_input());  // no post-personalization commands
  ASSERT_FALSE(quiet.error.has_value()) << quiet.error->text();
  // With no post-personalization commands the FACTORY command is the last one, and the run still
  // counts as a success.
  EXPECT_TRUE(labels(quiet.report.apdu_trace).back().starts_with("STORE DATA \u2192 FACTORY"));
  EXPECT_TRUE(fob->fob_applet()->post_personalization.empty());
}

TEST_F(RunBench, TransportLossAtTheFirstExchangeKeepsTheLoneCommand) {
  // The count starts at 1 with the UID read, which is not traced, so the SELECT is the first and
  // only entry.
  sim->remove_card_at_transmit(2);  // after the UID read: the SELECT of the sleep-mode step
  const RunResult result = run();
  ASSERT_TRUE(result.error.has_value());
  // The container name is already known because the fetch comes before the sleep-mode step. The
  // lone command has a null status word, as no answer arrived.
  EXPECT_EQ(audit_json(result.report), R"json({
  "transaction_id": ")json" + container_.folder.filename().string() + R"json(",
  "fob_uid": ")json" + hex::encode(fob->uid()) + R"json(",
  "timestamp_iso8601": "2026-03-01T08:05:09Z",
  "overall_result": "Failure",
  "stage_reached": "SleepModeConfig",
  "error": "transport error: transport I/O error: SCardTransmit failed: 0x80100069",
  "apdu_trace": [
    {
      "direction": "TX",
      "apdu": "00a4040000",
      "sw": null,
      "label": "SELECT applet"
    }
  ]
})json");
}

// A run given a key profile's keys reports their label and check values, and no byte of them.
TEST_F(RunBench, TheReportNamesTheProfileKeysItWasGiven) {
  scp03::MemoryKeySet keys{SecretBytes(kEnc), SecretBytes(kMac), SecretBytes(testing::kDek)};
  keys.set_label("A73C line keys");
  // The run gets a plain pointer to a local object, so keys must outlive the run; the pointer is
  // cleared again before the second one.
  deps.payload_keys = &keys;
  const RunResult result = run();
  ASSERT_FALSE(result.error.has_value()) << result.error->text();
  ASSERT_TRUE(result.report.keys.has_value());
  EXPECT_EQ(*result.report.keys, keys.identity());
  EXPECT_EQ(result.report.keys->check_values.dek, scp03::key_check_value(testing::kDek).value());
  const std::string record = audit_json(result.report);
  EXPECT_NE(record.find(R"("label": "A73C line keys")"), std::string::npos) << record;
  for (const auto& secret : {hex::encode(testing::kDek), hex::encode(testing::kEnc), hex::encode(testing::kMac)}) {
    // Prints just the first 8 hex digits, so a failing test does not write the whole key to its
    // output.
    EXPECT_EQ(record.find(secret), std::string::npos) << secret.substr(0, 8);
  }

  deps.payload_keys = nullptr;
  fresh_card();
  // The source still hands out the same key bytes; what is missing is the key set in deps, and
  // that alone decides whether the report names keys.
  EXPECT_FALSE(run().report.keys.has_value()) << "keys of no profile are not named";
}

TEST_F(RunBench, KeyMaterialNeverReachesTheLogOrTheTrace) {
  // Held in an optional so that the capture can be ended by reset() before the checks start. The
  // text has to be read before that.
  std::optional<fixtures::LogCapture> capture(std::in_place);
  const RunResult result = run();
  const std::string logged = capture->text();
  capture.reset();
  ASSERT_FALSE(result.error.has_value());
  const std::string record = audit_json(result.report);
  for (const auto& secret : {hex::encode(container_.scalar.view()), hex::encode(container_.irk.view()),
                             hex::encode(testing::kDek), hex::encode(testing::kEnc), hex::encode(testing::kMac)}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << "in the log: " << secret.substr(0, 8);
    EXPECT_EQ(record.find(secret), std::string::npos) << "in the record: " << secret.substr(0, 8);
  }
  // An empty log would pass the searches above without proving anything, so the capture must have
  // caught something.
  EXPECT_FALSE(logged.empty());
}

}  // namespace
}  // namespace vx::provision
