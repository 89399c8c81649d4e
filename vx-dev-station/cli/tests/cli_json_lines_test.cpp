// The JSON vocabulary of vx-station-cli's lines on the simulated PC/SC service: both UIDs and
// the journal row on every card command's line, stages in one spelling, checks not run as
// null, --no-audit, identify --any-card and --json-progress. Every line these runs write is
// checked against docs/cli-json.schema.json as well (cli_run.hpp).
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>
#include <vfob/fob_setup.hpp>
#include <vfob/virtual_fob.hpp>
#include <vx/fixtures/container_fixture.hpp>
#include <vx/fixtures/naming.hpp>
#include <vx/fixtures/temp_dir.hpp>
#include <vx/fixtures/test_pki.hpp>
#include <vx/sim/sim_pcsc.hpp>

#include "cli_run.hpp"
#include "suite_pki.hpp"
#include "vx/base/hex.hpp"
#include "vx/cli/cli.hpp"

namespace vx::cli {
namespace {

constexpr const char* kLinesPicc = "Sim Lines Reader PICC 0";
constexpr std::array<std::uint8_t, 10> kLinesCardUid{0xCA, 0x4D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

using testing::CliRun;

std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << line;
    if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
  }
  return lines;
}

class JsonLines : public testing::SuitePki<JsonLines> {
 public:
  static constexpr const char* kFolderName = "vx-cli-lines";

 protected:

  void SetUp() override {
    deps.backend = sim;
    sim->add_reader(kLinesPicc);
  }

  std::shared_ptr<vfob::VirtualFob> place(vfob::FobSetup setup) {
    if (sim->has_card(kLinesPicc)) sim->remove_card(kLinesPicc);
    vfob::FobConfig config;
    vfob::CardManagerConfig card_manager;
    card_manager.card_uid = kLinesCardUid;
    config.card_manager = card_manager;
    auto fob = vfob::make_fob(setup, std::move(config));
    sim->insert_card(kLinesPicc, fob);
    return fob;
  }

  // A folder of one fresh container folder.
  std::string containers() {
    const auto parent = dir_->path() / ("pool-" + std::to_string(pools_++));
    std::filesystem::create_directories(parent);
    auto made = fixtures::make_container_folder(*pki_, parent, fixtures::fesn_for_index(pools_),
                                                fixtures::spid_for_index(pools_));
    EXPECT_TRUE(made.has_value()) << made.error();
    return parent.string();
  }


  CliRun run(const std::vector<std::string>& args) {
    const CliEnvironment env{deps, stop, std::chrono::milliseconds(1000), false};
    return testing::run_cli_captured(args, env, *sim);
  }

  static inline int pools_ = 0;
  std::shared_ptr<sim::SimPcsc> sim = std::make_shared<sim::SimPcsc>();
  station::FlowDeps deps;
  std::atomic<bool> stop{false};
};

// One fob through every card command: each line names its chip and card UID (null where the
// command never learns it), keeps the old "uid", and the journal row and audit record of the
// commands that have them.
TEST_F(JsonLines, EveryCardCommandNamesBothUidsAndItsJournalRow) {
  const auto fob = place(vfob::FobSetup::kDefault);
  const std::string chip = hex::encode(fob->uid());
  const std::string card = hex::encode(kLinesCardUid);
  const std::string pool = containers();
  struct Case {
    std::vector<std::string> args;
    nlohmann::json card_uid;
    bool journaled;
    const char* audit;  // "object", "null", or null: no such field
  };
  const Case cases[] = {
      {{"identify"}, card, false, nullptr},
      {{"provision", "--container", pool, "--certs", certs()}, card, true, "object"},
      {{"validate"}, nullptr, true, "null"},
      {{"reinstall"}, nullptr, true, "object"},
      {{"production", "--containers", containers(), "--certs", certs()}, card, true, "object"},
      {{"production", "--containers", containers(), "--certs", certs(), "--line-mode", "fast", "--loop", "--count",
        "1"},
       card, true, "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    if (c.args.front() == "production") {  // a fresh fob each: the one before is provisioned
      sim->remove_card(kLinesPicc);
      place(vfob::FobSetup::kDefault);
    }
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const CliRun result = run(args);
    EXPECT_EQ(result.status, kExitSuccess) << result.out << result.err;
    const auto line = testing::single_record(result);
    EXPECT_EQ(line["chip_uid"], chip) << line;
    EXPECT_EQ(line["card_uid"], c.card_uid) << line;
    EXPECT_EQ(line["uid"], chip) << "the deprecated field keeps its meaning";
    if (c.journaled) {
      EXPECT_TRUE(line["journal_id"].is_number_integer()) << line;
    } else {
      EXPECT_FALSE(line.contains("journal_id")) << line;
    }
    if (c.audit == nullptr) {
      EXPECT_FALSE(line.contains("audit_record")) << line;
    } else {
      EXPECT_EQ(line["audit_record"].type_name(), std::string(c.audit)) << line;
    }
  }
}

// A failure names its stage in upper snake case (the journal keeps the worker's own words);
// checks of a read-back that never ran are null, those that ran true or false.
TEST_F(JsonLines, FailuresSpellTheirStageOnceAndLeaveChecksNotRunNull) {
  struct Case {
    vfob::FobSetup setup;
    const char* mode;
    const char* failed_at;
    nlohmann::json certificates_present;
    nlohmann::json signature_valid;
    bool audited;  // a run began: its record is on the line
  };
  const Case cases[] = {
      {vfob::FobSetup::kKeysDiffer, "standard", "SLEEP_MODE", nullptr, nullptr, false},
      {vfob::FobSetup::kKeysDiffer, "fast", "SCP03", nullptr, nullptr, false},
      {vfob::FobSetup::kWrongSignature, "standard", "VALIDATION", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.failed_at);
    place(c.setup);
    const CliRun result = run({"--json", "production", "--attempts", "1", "--line-mode", c.mode, "--containers",
                               containers(), "--certs", certs()});
    EXPECT_EQ(result.status, kExitFailure);
    const auto line = testing::single_record(result);
    EXPECT_EQ(line["failed_at"], c.failed_at) << line;
    EXPECT_EQ(line["certificates_present"], c.certificates_present) << line;
    EXPECT_EQ(line["chain_valid"], c.certificates_present) << line;
    EXPECT_EQ(line["signature_valid"], c.signature_valid) << line;
    EXPECT_EQ(line["audit_record"].is_object(), c.audited) << line;
    EXPECT_TRUE(line["audit_record"].is_object() || line["audit_record"].is_null()) << line;
  }
  // A run that failed before it began names no stage and counts no APDUs.
  place(vfob::FobSetup::kPaymentCard);
  const auto line = testing::single_record(run({"--json", "provision", "--container", containers(), "--certs", certs()}));
  EXPECT_TRUE(line["failed_at"].is_null()) << line;
  EXPECT_TRUE(line["stage"].is_null()) << line;
  EXPECT_TRUE(line["apdu_count"].is_null()) << line;
  EXPECT_TRUE(line["transaction_id"].is_null()) << line;
}

TEST_F(JsonLines, NoAuditLeavesTheAuditRecordOut) {
  struct Case {
    vfob::FobSetup setup;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {vfob::FobSetup::kDefault, {"production", "--certs", certs()}, kExitSuccess},
      {vfob::FobSetup::kPaymentCard, {"provision", "--certs", certs()}, kExitFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    for (const bool no_audit : {false, true}) {
      place(c.setup);
      std::vector<std::string> args = c.args;
      for (const char* word : {"--json", "--container", ""}) args.emplace_back(word);
      args.back() = containers();
      if (no_audit) args.emplace_back("--no-audit");
      const CliRun result = run(args);
      EXPECT_EQ(result.status, c.status) << result.out << result.err;
      const auto line = testing::single_record(result);
      EXPECT_EQ(line.contains("audit_record"), !no_audit) << line;
      EXPECT_TRUE(line.contains("journal_id")) << line;
    }
  }
}

TEST_F(JsonLines, IdentifyFailsOnAnotherCardUnlessAnyCard) {
  struct Case {
    std::optional<vfob::FobSetup> setup;  // nothing: no card on the reader
    bool any_card;
    int status;
    const char* kind;
  };
  const Case cases[] = {
      {vfob::FobSetup::kPaymentCard, false, kExitFailure, "other_card"},
      {vfob::FobSetup::kPaymentCard, true, kExitSuccess, "other_card"},
      {vfob::FobSetup::kDefault, true, kExitSuccess, "key_fob"},
      {std::nullopt, true, kExitNoCard, "error"},  // no card within the wait
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.any_card ? " --any-card" : ""));
    if (sim->has_card(kLinesPicc)) sim->remove_card(kLinesPicc);
    std::shared_ptr<vfob::VirtualFob> card;
    if (c.setup) card = place(*c.setup);
    std::vector<std::string> args{"--json", "identify"};
    if (c.any_card) args.emplace_back("--any-card");
    const CliRun result = run(args);
    EXPECT_EQ(result.status, c.status) << result.out;
    const auto line = testing::single_record(result);
    EXPECT_EQ(line["kind"], c.kind);
    EXPECT_EQ(line["success"], c.status == kExitSuccess);
    EXPECT_EQ(line["error"].is_null(), c.status == kExitSuccess) << line;
    EXPECT_EQ(line["chip_uid"], card ? nlohmann::json(hex::encode(card->uid())) : nlohmann::json(nullptr));
  }
}

// --json-progress: stderr carries JSON events only, one-shot and in a loop, each step with
// its reader and, once identified, the fob's chip UID.
TEST_F(JsonLines, JsonProgressWritesOneEventLinePerStep) {
  for (const bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "loop" : "one-shot");
    const auto fob = place(vfob::FobSetup::kDefault);
    std::vector<std::string> args{"--json-progress", "production", "--containers", containers(), "--certs", certs()};
    if (loop) args.insert(args.end(), {"--loop", "--count", "1"});
    const CliRun result = run(args);
    EXPECT_EQ(result.status, kExitSuccess) << result.err;
    EXPECT_NE(result.out.find("production: OK"), std::string::npos) << "the result stays in its own form";
    const auto events = json_lines(result.err);
    bool provisioning_started = false;
    bool waiting_noted = false;
    for (const auto& event : events) {
      if (event["event"] == "step" && event["step"] == "Provisioning" && event["status"] == "started") {
        provisioning_started = true;
        EXPECT_EQ(event["command"], "production");
        EXPECT_EQ(event["reader"], kLinesPicc);
        EXPECT_EQ(event["chip_uid"], hex::encode(fob->uid())) << event;
        EXPECT_EQ(event["detail"], "(attempt 1/3)") << event;
      }
      waiting_noted = waiting_noted || (event["event"] == "note" && event["text"] == "waiting for a fob on the reader");
    }
    EXPECT_TRUE(provisioning_started) << result.err;
    EXPECT_EQ(waiting_noted, loop) << result.err;
  }
}

}  // namespace
}  // namespace vx::cli
