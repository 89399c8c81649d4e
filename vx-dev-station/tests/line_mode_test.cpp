// The two line modes of production from files on the simulated service: the fast one works
// an attempt over one connection and one secure channel and resets the fob once, and writes,
// checks, records and judges exactly what the standard sequence does.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "flow_bench.hpp"
#include "instructions.hpp"
#include "swapping_backend.hpp"
#include "vx/base/hex.hpp"
#include "vx/station/operator_action.hpp"
#include "vx/station/production.hpp"
#include "vx/station/provision_worker.hpp"

namespace vx::station {
namespace {

using testing::FlowBench;
using testing::instructions;
using testing::kReader;

constexpr LineMode kModes[] = {LineMode::Standard, LineMode::Fast};

// What a production leaves behind: on the fob, in the verdict and in the journal.
struct ModeOutcome {
  bool success = false;
  std::string error;
  std::string failed_at;
  std::string operator_action;
  std::string fesn;
  std::string spid;
  ReadBackFlags read_back;
  std::string found_uid;
  std::optional<vfob::FobAppletRecord> applet;
  std::uint16_t sleep_value = 0;
  std::string journal_result;
  nlohmann::json validation;  // the audit record's read-back
  bool operator==(const ModeOutcome&) const = default;
};

class LineModes : public FlowBench {
 protected:
  ProductionResult produce(LineMode mode, int attempts, bool identified = true) {
    const CardUid card_uid = identified ? CardUid(fob->uid()) : CardUid();
    const ChipUid chip_uid = identified ? ChipUid(fob->uid()) : ChipUid();
    ProductionRequest request{kReader, card_uid, container_.folder.string(), pki_.certs_dir.string(), attempts, chip_uid};
    request.line_mode = mode;
    auto [sender, receiver] = make_channel<ProductionMessage>();
    run_production_worker(request, sender, deps);
    const auto messages = drain(receiver);
    return std::get<production_msg::Finished>(messages.back()).result;
  }

  ModeOutcome outcome_of(const ProductionResult& result) const {
    ModeOutcome out;
    out.success = result.success;
    out.error = result.error.value_or("");
    out.failed_at = result.failed_at;
    out.operator_action = std::string(operator_action(result.error_kind).name);
    out.fesn = result.fesn;
    out.spid = result.spid;
    out.read_back = result.read_back;
    out.found_uid = result.found_uid;
    out.applet = fob->fob_applet();
    if (const auto state = fob->card_manager_state()) out.sleep_value = state->sleep_value;
    if (deps.journal && result.journal_id) {
      const auto row = deps.journal->get(*result.journal_id);
      if (row && *row) {
        out.journal_result = std::string(journal::result_name((*row)->result));
        const auto audit = nlohmann::json::parse((*row)->audit_json, nullptr, false);
        if (audit.is_object() && audit.contains("validation")) out.validation = audit["validation"];
      }
    }
    return out;
  }
};

TEST_F(LineModes, BothModesWriteCheckAndRecordTheSame) {
  std::vector<ModeOutcome> outcomes;
  for (const LineMode mode : kModes) {
    SCOPED_TRACE(line_mode_name(mode));
    place(vfob::FobSetup::kDefault);
    use_journal(std::string(line_mode_name(mode)));
    sim->keep_command_log(true);
    const ProductionResult result = produce(mode, 1);
    ASSERT_TRUE(result.success) << result.error.value_or("");
    outcomes.push_back(outcome_of(result));
    ASSERT_TRUE(outcomes.back().applet.has_value());
    EXPECT_FALSE(outcomes.back().applet->dgis.empty());

    const auto row = deps.journal->get(*result.journal_id);
    ASSERT_TRUE(row && *row);
    const auto audit = nlohmann::json::parse((*row)->audit_json);
    if (mode == LineMode::Standard) {
      // Its sleep-mode step authenticates on its own, with a connection of its own for the
      // read-back: two connections, each reset once.
      EXPECT_EQ(sim->calls(sim::SimCall::kConnect), 2u);
      EXPECT_EQ(sim->calls(sim::SimCall::kReconnect), 2u);
      EXPECT_FALSE(audit.contains("sleep_mode"));
    } else {
      // One connection, one transaction, one reset (before the read-back), one channel with
      // sleep mode inside it, and nothing read twice.
      EXPECT_EQ(sim->calls(sim::SimCall::kConnect), 1u);
      EXPECT_EQ(sim->calls(sim::SimCall::kReconnect), 1u);
      EXPECT_EQ(sim->calls(sim::SimCall::kBeginTransaction), 1u);
      EXPECT_EQ(instructions(sim->commands()),
                "ca a4 ca "                       // UID, SELECT applet, GET DATA FESN (the choice)
                "50 82 "                          // SCP03 on the selected applet
                "ca e2 ca "                       // sleep mode inside the channel
                "e2 e2 e2 e2 e2 e2 e2 e2 e2 e2 "  // STORE DATA
                "db db "                          // FACTORY
                "ca a4 cb c0 cb c0 cb c0 ca ca 87");  // reset, UID, read-back
      // The record's trace shows the sequence used: the sleep-mode step is in it.
      ASSERT_TRUE(audit.contains("sleep_mode"));
      EXPECT_TRUE(audit["sleep_mode"]["written"].get<bool>());
    }
  }
  EXPECT_EQ(outcomes[0], outcomes[1]);
  EXPECT_EQ(outcomes[1].journal_result, "success");
}

TEST_F(LineModes, AFastLineWithoutIdentificationReadsTheUidsItself) {
  use_journal();
  const ProductionResult result = produce(LineMode::Fast, 1, false);
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.chip_uid, hex::encode(fob->uid()));
  EXPECT_FALSE(result.uid.empty());
  const auto row = deps.journal->get(*result.journal_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->chip_uid, result.chip_uid);
  EXPECT_EQ((*row)->card_uid, result.uid);
  EXPECT_EQ(sim->calls(sim::SimCall::kConnect), 1u);

  // Another contactless card: nothing chosen, nothing begun, nothing sent but the reads.
  place(vfob::FobSetup::kPaymentCard);
  use_journal("payment");
  const ProductionResult other = produce(LineMode::Fast, 3, false);
  EXPECT_FALSE(other.success);
  EXPECT_EQ(other.error, std::string(kNotAKeyFob));
  EXPECT_EQ(operator_action(other.error_kind).name, operator_action(ErrorKind::NotAFob).name);
  EXPECT_FALSE(other.journal_id.has_value());
}

// The faulty set-ups a line meets get the same verdict in both modes, after the same number
// of attempts, with the same things written to the fob.
TEST_F(LineModes, FaultyFobsGetTheSameVerdictInBothModes) {
  struct Case {
    const char* name;
    vfob::FobSetup setup;
    int attempts;
    bool reject_first_store_data;
    bool swap_before_read_back;
    bool lift_in_read_back;
    ErrorKind kind;  // of the verdict, in both modes
  };
  const Case cases[] = {
      {"keys differ", vfob::FobSetup::kKeysDiffer, 3, false, false, false, ErrorKind::KeysDiffer},
      {"no applet", vfob::FobSetup::kFreshChip, 1, false, false, false, ErrorKind::Card},
      {"no applet, re-installed", vfob::FobSetup::kFreshChip, 3, false, false, false, ErrorKind::None},
      {"a bad signature every time", vfob::FobSetup::kWrongSignature, 2, false, false, false, ErrorKind::ChecksFailed},
      {"a rejected STORE DATA, then a good attempt", vfob::FobSetup::kDefault, 3, true, false, false, ErrorKind::None},
      {"swapped before the read-back", vfob::FobSetup::kDefault, 1, false, true, false, ErrorKind::OtherFob},
      {"swapped before the read-back, attempts left", vfob::FobSetup::kDefault, 3, false, true, false,
       ErrorKind::OtherFob},
      // A fob lifted while its certificates are read back is laid back, not set aside as one
      // that fails its checks.
      {"lifted in the read-back", vfob::FobSetup::kDefault, 1, false, false, true, ErrorKind::FobLifted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ModeOutcome> outcomes;
    std::vector<std::size_t> init_updates;
    for (const LineMode mode : kModes) {
      SCOPED_TRACE(line_mode_name(mode));
      place(c.setup);
      sim->keep_command_log(true);
      // The first STORE DATA block (the sleep mode's SET CONFIG is the first E2 in both).
      if (c.reject_first_store_data) fob->on_command(vfob::fail_at_instruction(0xE2, 2, 0x6A80));
      std::shared_ptr<vfob::VirtualFob> other;
      if (c.swap_before_read_back) {
        vfob::FobConfig config;
        config.uid = vfob::next_uid(fob->uid());
        other = vfob::make_fob(vfob::FobSetup::kDefault, std::move(config));
        auto swapping = std::make_shared<testing::SwappingBackend>(sim, kReader);
        // Once the run moved the fob to FACTORY: before the reset (fast) or the new connection.
        swapping->after_instruction(0xDB, 2, [this, other] {
          sim->remove_card(kReader);
          sim->insert_card(kReader, other);
        });
        deps.backend = swapping;
      }
      if (c.lift_in_read_back) {
        auto lifting = std::make_shared<testing::SwappingBackend>(sim, kReader);
        lifting->before_instruction(0xCB, 2, [this] { sim->remove_card(kReader); });
        deps.backend = lifting;
      }
      const ProductionResult result = produce(mode, c.attempts);
      outcomes.push_back(outcome_of(result));
      std::size_t count = 0;
      for (const auto& command : sim->commands()) count += command.size() >= 2 && command[1] == 0x50 ? 1 : 0;
      init_updates.push_back(count);
      if (other) {
        for (const auto& exchange : other->log()) EXPECT_EQ(exchange.command[0], 0xFF) << "the other fob was sent a command";
      }
    }
    for (const auto& outcome : outcomes) {
      EXPECT_EQ(outcome.operator_action, operator_action(c.kind).name) << outcome.error;
    }
    EXPECT_EQ(outcomes[0].success, outcomes[1].success);
    EXPECT_EQ(outcomes[0].operator_action, outcomes[1].operator_action) << outcomes[0].error << " | " << outcomes[1].error;
    EXPECT_EQ(outcomes[0].applet, outcomes[1].applet);
    EXPECT_EQ(outcomes[0].read_back, outcomes[1].read_back);
    EXPECT_EQ(outcomes[0].found_uid, outcomes[1].found_uid);
    // A fob whose keys are not the station's gets no more INITIALIZE UPDATEs on a fast line.
    EXPECT_LE(init_updates[1], init_updates[0]);
  }
}

}  // namespace
}  // namespace vx::station
