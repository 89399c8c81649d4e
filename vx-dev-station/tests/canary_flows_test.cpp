// No key in any record: a provisioning and a production with a retry, with a journal, and
// every output scanned for the fob's keys and the profile's static keys.
#include <gtest/gtest.h>

#include <vfob/fault.hpp>

#include "flow_bench.hpp"
#include "canaries.hpp"
#include "vx/base/hex.hpp"
#include "vx/fixtures/log_capture.hpp"
#include "vx/journal/journal.hpp"
#include "vx/station/production.hpp"
#include "vx/station/provision_worker.hpp"

namespace vx::station {
namespace {

using testing::Canaries;
using testing::FlowBench;
using testing::kReader;

// Collects the secrets to look for in `canaries` and the places they turned up in `leaks`. A
// secret must be added before the scan that should find it.
class CanaryFlows : public FlowBench {
 protected:
  void SetUp() override {
    // The base set-up comes first because the container, the fob and the dependencies used below
    // belong to the bench. A failed ASSERT in here keeps the test body from running.
    FlowBench::SetUp();
    use_journal();
    canaries.add("container scalar", container_.scalar.view());
    canaries.add("container IRK", container_.irk.view());
    canaries.add("private key file", container_.private_key_der.view());
    auto profile = deps.a73c_profile();
    ASSERT_TRUE(profile.has_value()) << profile.error();
    const HexKeys* keys = profile->hex_keys();
    ASSERT_NE(keys, nullptr) << "the development profile holds its keys as hex";
    canaries.add("static DEK", keys->s_dek.view());
    canaries.add("static S-ENC", keys->s_enc.view());
    canaries.add("static S-MAC", keys->s_mac.view());
  }

  // Records finds without failing at once, so one run lists the leaks from the different outputs
  // together.
  void scan(std::string_view where, std::string_view text) {
    for (const auto& found : canaries.found_in(where, text)) leaks.push_back(found);
  }

  Canaries canaries;
  std::vector<std::string> leaks;
};

TEST_F(CanaryFlows, NoKeyInAnyOutputOfAProvisioningOrAProductionWithARetry) {
  // Made before either worker runs, so that the log scanned at the end covers both flows.
  fixtures::LogCapture logs;

  auto [run_sender, run_receiver] = make_channel<RunMessage>();
  run_provision_worker({container_.folder.string(), pki_.certs_dir.string(), kReader, {}}, run_sender, deps);
  // The worker has already returned by now, so the last message drained is its final one.
  const auto run_messages = drain(run_receiver);
  ASSERT_FALSE(run_messages.empty());
  const auto* provisioned = std::get_if<run_msg::Finished>(&run_messages.back());
  ASSERT_NE(provisioned, nullptr);
  ASSERT_TRUE(provisioned->summary.success) << provisioned->summary.error.value_or("");
  // The fob's keys can be collected only after provisioning has put them there. The count guards
  // against a scan that passes because it had nothing to look for.
  ASSERT_EQ(canaries.add_fob_keys(*fob), 3u) << "the fob holds a private-key DGI, its scalar and an IRK";
  scan("provision record", provisioned->summary.audit_json);
  for (const auto& message : run_messages) {
    if (const auto* progress = std::get_if<run_msg::Progress>(&message)) scan("provision progress", progress->detail);
  }

  // The next fob through production: its first STORE DATA block refused, re-installed, retried.
  place(vfob::FobSetup::kDefault);
  auto second = fixtures::make_container_folder(pki_, dir.path() / "second", fixtures::fesn_for_index(5),
                                                fixtures::spid_for_index(5));
  ASSERT_TRUE(second.has_value()) << second.error();
  canaries.add("second scalar", second->scalar.view());
  canaries.add("second IRK", second->irk.view());
  fob->on_command(vfob::fail_at_instruction(0xE2, 2, 0x6A80));
  auto [sender, receiver] = make_channel<ProductionMessage>();
  const Bytes& uid = fob->uid();
  run_production_worker({kReader, CardUid(uid), second->folder.string(), pki_.certs_dir.string(), 3, ChipUid(uid)}, sender, deps);
  const auto messages = drain(receiver);
  const auto& produced = std::get<production_msg::Finished>(messages.back()).result;
  ASSERT_TRUE(produced.success) << produced.error.value_or("");
  // The result is a success and still names the step that failed, which shows that the retry took
  // place and its output is among the scanned text.
  ASSERT_EQ(produced.failed_at, "PAYLOAD_DELIVERY") << "the first attempt failed";
  // This is a newly placed fob, so its own three keys are added before the production output is
  // scanned.
  ASSERT_EQ(canaries.add_fob_keys(*fob), 3u);
  for (const auto& message : messages) {
    if (const auto* progress = std::get_if<production_msg::Progress>(&message)) scan("production progress", progress->detail);
  }

  // The journal's rows and records, as stored (with the write-ahead log) and as shown.
  ASSERT_TRUE(produced.journal_id.has_value());
  const auto row = deps.journal->get(*produced.journal_id);
  // Two levels: the outer value is missing when the read failed, the inner one when the journal
  // has no such row.
  ASSERT_TRUE(row.has_value() && row->has_value());
  // The checks from here to the redaction marks show that the record is really filled in. Without
  // them an empty record would pass the scan as well.
  EXPECT_NE((*row)->audit_json.find("\"validation\""), std::string::npos) << "production keeps its record";
  EXPECT_EQ((*row)->keys.profile, deps.a73c_profile()->label) << "production names the keys it used";
  EXPECT_EQ((*row)->keys.kcv_dek.size(), 6u) << (*row)->keys.kcv_dek;
  // The mark keeps the length of what was removed, so the test can tell the 48 bytes of the DGI
  // from the 16 bytes of the IRK.
  EXPECT_NE((*row)->audit_json.find("<redacted 48 bytes>"), std::string::npos) << "the private-key DGI's data";
  EXPECT_NE((*row)->audit_json.find("<redacted 16 bytes>"), std::string::npos) << "the IRK";
  scan("journal row", (*row)->audit_json + (*row)->error);
  scan("journal files", testing::files_text(dir.path() / "journal"));
  scan("log", logs.text());

  EXPECT_TRUE(leaks.empty()) << ::testing::PrintToString(leaks);
}

}  // namespace
}  // namespace vx::station
