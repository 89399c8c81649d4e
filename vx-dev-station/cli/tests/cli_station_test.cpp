// vx-station-cli's core against the simulated PC/SC service with virtual fobs: reader
// listing, identification, provisioning and production from generated container folders,
// and the failures that end with exit status 1.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>
#include <vfob/fob_setup.hpp>
#include <vfob/virtual_fob.hpp>
#include <vx/fixtures/container_fixture.hpp>
#include <vx/fixtures/naming.hpp>
#include <vx/fixtures/temp_dir.hpp>
#include <vx/fixtures/test_pki.hpp>
#include <vx/sim/sim_pcsc.hpp>

#include "vx/cli/cli.hpp"
#include "cli_run.hpp"
#include "suite_pki.hpp"
#include "vx/base/hex.hpp"

namespace vx::cli {
namespace {

// Drives run_cli in-process with argument lists and judges it from outside: by exit status, by the
// record or text on stdout and by the progress lines on stderr. The CliStation fixture holds one
// simulated PC/SC service that both the test and the program use, so a test adds its readers,
// places a virtual fob, calls run() and then compares what was written with the fob object it
// still holds. Commands that need containers or certificates get them from folders generated under
// the suite's directory. A reader has to be added before a fob is placed on it, and an old card is
// taken off before the next goes on.
constexpr const char* kPicc = "Sim Dual Reader PICC 0";
constexpr const char* kSam = "Sim Dual Reader SAM 0";

using testing::CliRun;

// GoogleTest builds a new fixture for each test, so the simulated service, the flow dependencies
// and the stop flag start fresh. The directory, the PKI and certs() are inherited from SuitePki
// instead, which is why tests give their container parents different names.
class CliStation : public testing::SuitePki<CliStation> {
 public:
  static constexpr const char* kFolderName = "vx-cli";

 protected:

  // The program's backend and the test's sim are the same object; a card inserted through sim is
  // therefore the one the program finds.
  void SetUp() override { deps.backend = sim; }

  // Puts a fob of the given setup on kPicc and returns it, so that a test can compare its real UID
  // or ATR with the output. It does not take an earlier card off; callers that place more than one
  // do that first.
  std::shared_ptr<vfob::VirtualFob> place(vfob::FobSetup setup, vfob::FobConfig config = {}) {
    auto fob = vfob::make_fob(setup, std::move(config));
    sim->insert_card(kPicc, fob);
    return fob;
  }

  // A container folder for fob `index` under a parent folder of this test.
  fixtures::ContainerFixture container(const std::string& parent, std::size_t index) {
    // An existing parent is no error here, so one test can put several containers under the same
    // parent.
    std::filesystem::create_directories(dir_->path() / parent);
    // Serial and SPID both derive from the index, so a test tells two containers apart by their
    // index alone.
    auto made = fixtures::make_container_folder(*pki_, dir_->path() / parent, fixtures::fesn_for_index(index),
                                                fixtures::spid_for_index(index));
    EXPECT_TRUE(made.has_value()) << made.error();
    return std::move(*made);
  }


  // The environment is built anew on each call from deps and stop, so a test that changes the stop
  // flag changes the next run. Going through run_cli_captured adds the schema check and the check
  // for unreleased contexts and cards to every call.
  CliRun run(const std::vector<std::string>& args) {
    const CliEnvironment env{deps, stop, std::chrono::milliseconds(1000), false};
    return testing::run_cli_captured(args, env, *sim);
  }

  // Fits only a run that wrote exactly one line of JSON to stdout: text output or the several
  // records of a loop fail its newline count or its parse.
  static nlohmann::json record(const CliRun& run) { return testing::single_record(run); }

  std::shared_ptr<sim::SimPcsc> sim = std::make_shared<sim::SimPcsc>();
  station::FlowDeps deps;
  // Stands in for Ctrl-C: a test sets it before the run instead of raising a signal.
  std::atomic<bool> stop{false};
};

// The SAM reader is added first on purpose: the PICC reader must be chosen by default although it
// is second in the list.
TEST_F(CliStation, ReadersListsEveryReaderAndMarksTheOneInUse) {
  sim->add_reader(kSam);
  sim->add_reader(kPicc);
  struct Case {
    std::vector<std::string> args;
    nlohmann::json selected;
  };
  // With no option the PICC reader is selected. "1" counts from one in the order of the list and
  // gives the SAM reader, and "sam" finds the same one by a part of its name in another case. A
  // name that fits no reader leaves "selected" null, yet the listing itself still succeeds.
  const Case cases[] = {
      {{"--json", "readers"}, kPicc},
      {{"--json", "--reader", kSam, "readers"}, kSam},
      {{"--json", "--reader", "Elsewhere 0", "readers"}, nullptr},
      {{"--json", "--reader", "1", "readers"}, kSam},
      {{"--json", "--reader", "sam", "readers"}, kSam},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    const CliRun result = run(c.args);
    EXPECT_EQ(result.status, kExitSuccess);
    const auto line = record(result);
    EXPECT_EQ(line["readers"], nlohmann::json({kSam, kPicc}));
    EXPECT_EQ(line["selected"], c.selected);
  }
  // The text form is checked apart from the JSON: each line has the number, two spaces and the
  // name, and only the selected reader has the marker after it.
  const CliRun text = run({"readers"});
  EXPECT_NE(text.out.find("2  " + std::string(kPicc) + "  (selected)"), std::string::npos) << text.out;
  // The newline straight after the name shows that nothing follows it on the SAM reader's line.
  EXPECT_NE(text.out.find("1  " + std::string(kSam) + "\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find(std::string(kSam) + "  (selected)"), std::string::npos) << text.out;
}

// An output that cannot take the record (stdout closed, a full disk behind a redirect): the
// operation that went well still ends in failure, and says why.
TEST_F(CliStation, ARecordThatCannotBeWrittenIsAFailure) {
  sim->add_reader(kPicc);
  // The environment is made by hand because run() supplies string streams of its own, and this
  // test has to pass in a broken one.
  const CliEnvironment env{deps, stop, std::chrono::milliseconds(1000), false};
  std::ostringstream out;
  // With badbit set before the run, every formatted write to the stream fails from the first
  // character on.
  out.setstate(std::ios::badbit);
  std::ostringstream err;
  EXPECT_EQ(run_cli(std::vector<std::string>{"readers"}, out, err, env), kExitFailure);
  EXPECT_NE(err.str().find("the result record could not be written"), std::string::npos) << err.str();
  // The same command with a working stream succeeds, which pins the failure above on the output
  // and not on the listing.
  std::ostringstream good;
  EXPECT_EQ(run_cli(std::vector<std::string>{"readers"}, good, err, env), kExitSuccess);
}

// An empty reader list still yields a JSON record, and the status is the general failure, not
// kExitNoCard, which other commands give when a named reader does not turn up.
TEST_F(CliStation, ReadersWithoutAnyReaderFails) {
  const CliRun result = run({"--json", "readers"});
  EXPECT_EQ(result.status, kExitFailure);
  EXPECT_EQ(record(result)["error"], "no PC/SC readers found");
}

TEST_F(CliStation, IdentifyTellsKeyFobsFromOtherCards) {
  sim->add_reader(kPicc);
  {
    // The returned fob supplies the expected UID; the remaining values are those of the default
    // virtual fob, whose keys the station holds locally.
    const auto fob = place(vfob::FobSetup::kDefault);
    const CliRun result = run({"--json", "identify"});
    EXPECT_EQ(result.status, kExitSuccess) << result.err;
    const auto line = record(result);
    EXPECT_EQ(line["kind"], "key_fob");
    EXPECT_EQ(line["reader"], kPicc);
    EXPECT_EQ(line["uid"], hex::encode(fob->uid()));
    EXPECT_EQ(line["oef_id"], "A73C");
    EXPECT_EQ(line["key_version"], "30");
    EXPECT_EQ(line["scp03_status"], "Authenticated (local keys)");
    EXPECT_EQ(line["external_authenticate"], "EXTERNAL AUTHENTICATE OK");
    EXPECT_TRUE(line["error"].is_null());
  }
  // The fob has to leave the reader before the payment card can take its place for the second
  // half.
  sim->remove_card(kPicc);
  {
    const auto card = place(vfob::FobSetup::kPaymentCard);
    const CliRun result = run({"identify", "--any-card"});  // without it another card fails identify
    EXPECT_EQ(result.status, kExitSuccess) << result.err;
    EXPECT_NE(result.out.find("identify: OK"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("other card (not a key fob)"), std::string::npos) << result.out;
    // The other card is identified by its ATR, so the expected text comes from the card object
    // itself.
    EXPECT_NE(result.out.find(hex::encode(card->atr())), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("SCP03"), std::string::npos) << "no fob lines for another card";
  }
}

// The record joins data of two origins, and the test keeps them apart: the serial must be the one
// configured on the fob, while the SPID must be that of the container.
TEST_F(CliStation, ProvisionOnceWritesOneJsonRecordWithTheAuditRecord) {
  sim->add_reader(kPicc);
  vfob::FobConfig config;
  config.fesn = "4000000017";  // the fob's own serial: read back, never written
  const auto fob = place(vfob::FobSetup::kDefault, config);
  const auto folder = container("provision", 1);
  const CliRun result = run({"provision", "--json", "--container", folder.folder.string(), "--certs", certs()});
  EXPECT_EQ(result.status, kExitSuccess) << result.out << result.err;
  const auto line = record(result);
  EXPECT_EQ(line["command"], "provision");
  EXPECT_EQ(line["success"], true) << line["error"];
  EXPECT_EQ(line["uid"], hex::encode(fob->uid()));
  EXPECT_EQ(line["container"], folder.folder.string());
  EXPECT_EQ(line["fesn"], "4000000017");
  EXPECT_EQ(line["spid"], folder.spid);
  EXPECT_GT(line["apdu_count"].get<int>(), 0);
  // ASSERT rather than EXPECT, because the next line looks up a key inside this value, and a const
  // JSON value that is no object throws on such a lookup.
  ASSERT_TRUE(line["audit_record"].is_object()) << line["audit_record"];
  EXPECT_EQ(line["audit_record"]["overall_result"], "Success");
  EXPECT_TRUE(line["error_kind"].is_null()) << line["error_kind"];
  EXPECT_EQ(line["action"], "Put the fob in the good tray");
  // Progress goes to stderr even with --json, which keeps stdout down to the one record.
  EXPECT_NE(result.err.find("[provision] Provisioning: started"), std::string::npos) << result.err;
}

// Both line modes: the fast one reads the UIDs over its own connection, with no
// identification before it, and says the same.
TEST_F(CliStation, ProductionTakesTheFirstContainerFolderByName) {
  sim->add_reader(kPicc);
  for (const std::string mode : {"standard", "fast"}) {
    SCOPED_TRACE(mode);
    vfob::FobConfig config;
    config.fesn = "4000000018";
    vfob::CardManagerConfig card_manager;
    // A card UID of ten bytes that differs from the chip UID lets the checks below tell the two
    // apart: these bytes must show up on stderr as ca4d0102030405060708, while the record's "uid"
    // must be the chip's.
    card_manager.card_uid = std::array<std::uint8_t, 10>{0xCA, 0x4D, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    config.card_manager = card_manager;
    // The first pass finds the reader empty; the second has to clear away the fob the first one
    // provisioned.
    if (sim->has_card(kPicc)) sim->remove_card(kPicc);
    const auto fob = place(vfob::FobSetup::kDefault, config);
    // Each mode gets its own parent, production-standard or production-fast, so the second pass
    // does not choose among folders the first has already worked on.
    const std::string parent = "production-" + mode;
    // Container 2 is made before container 1, so picking by age would give the wrong folder; the
    // record must name container 1.
    container(parent, 2);
    const auto first = container(parent, 1);
    const CliRun result = run({"production", "--json", "--containers", (dir_->path() / parent).string(), "--certs",
                               certs(), "--attempts", "2", "--line-mode", mode});
    EXPECT_EQ(result.status, kExitSuccess) << result.out << result.err;
    const auto line = record(result);
    EXPECT_EQ(line["success"], true) << line["error"];
    EXPECT_EQ(line["uid"], hex::encode(fob->uid()));
    EXPECT_EQ(line["container"], first.folder.string());
    EXPECT_EQ(line["fesn"], "4000000018");
    EXPECT_EQ(line["spid"], first.spid);
    EXPECT_EQ(line["signature_valid"], true);
    EXPECT_EQ(line["attempts"], 2);
    EXPECT_NE(result.err.find("[production] Provisioning: started (attempt 1/2)"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("[production] Complete: done"), std::string::npos) << result.err;
    // The fob is named by its chip UID; the card UID it is recorded with is its own.
    EXPECT_NE(result.err.find("[production] Card detected: done - Card UID: ca4d0102030405060708"), std::string::npos)
        << result.err;
  }
  // An unknown line mode is refused as a usage error while the options are read, so the made-up
  // paths "x" and "y" do not matter.
  EXPECT_EQ(run({"production", "--containers", "x", "--certs", "y", "--line-mode", "quick"}).status, kExitUsage);
}

TEST_F(CliStation, FailedOperationsExitWithOne) {
  sim->add_reader(kPicc);
  const auto folder = container("failures", 1);
  // This parent exists but holds nothing, which separates "no container left" from a folder that
  // is missing.
  std::filesystem::create_directories(dir_->path() / "empty-parent");
  // The error text is matched as a substring because it may carry paths or details around it; the
  // kind and the action must match exactly.
  struct Case {
    vfob::FobSetup setup;
    std::vector<std::string> args;
    const char* error;
    const char* error_kind;  // with the action the operator is shown
    const char* action;
  };
  // Each case breaks one thing: the card, the supply of containers, the container path, the
  // certificates, the fob's keys or its state. The absent container keeps the last part of the
  // real folder's name and changes only its parent, so the missing path is what fails.
  const Case cases[] = {
      {vfob::FobSetup::kPaymentCard, {"provision", "--container", folder.folder.string(), "--certs", certs()},
       "not a key fob", "not_a_fob", "Take this card away: it is no key fob"},
      {vfob::FobSetup::kDefault,
       {"production", "--containers", (dir_->path() / "empty-parent").string(), "--certs", certs()},
       "No unused container folder left", "no_container", "Load containers: none left for this fob"},
      {vfob::FobSetup::kDefault,
       {"provision", "--container", (dir_->path() / "absent" / folder.folder.filename()).string(), "--certs", certs()},
       "No such file or directory", "setup", "Call the line engineer: station set-up"},
      {vfob::FobSetup::kDefault,
       {"production", "--container", folder.folder.string(), "--certs", (dir_->path() / "no-certs").string()},
       "certs", "setup", "Call the line engineer: station set-up"},
      {vfob::FobSetup::kKeysDiffer,
       {"production", "--container", folder.folder.string(), "--certs", certs(), "--attempts", "3"},
       "card cryptogram verification failed", "keys_differ", "Set this fob aside: its keys are not this station's"},
      {vfob::FobSetup::kDefault, {"validate"}, "not provisioned", "not_provisioned",
       "Provision it first: nothing to validate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.error ? std::string(" / ") + c.error : std::string()));
    sim->remove_card(kPicc);
    // A new card for every case, so nothing an earlier command did to a fob carries over.
    place(c.setup);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const CliRun result = run(args);
    EXPECT_EQ(result.status, kExitFailure);
    const auto line = record(result);
    // Each argument list begins with the command, so its first entry is also the name expected in
    // the record.
    EXPECT_EQ(line["command"], c.args.front());
    EXPECT_EQ(line["success"], false);
    // A null error would make get<std::string>() throw on the next line, so the case stops here
    // instead.
    ASSERT_TRUE(line["error"].is_string()) << line;
    EXPECT_NE(line["error"].get<std::string>().find(c.error), std::string::npos) << line["error"];
    EXPECT_EQ(line["error_kind"], c.error_kind);
    EXPECT_EQ(line["action"], c.action);
  }
}

// No card, or no such reader, within the wait: exit status 3, and the failure in text form.
TEST_F(CliStation, NoCardOrNoSuchReaderFailsInTextForm) {
  sim->add_reader(kPicc);
  struct Case {
    std::vector<std::string> args;
    const char* error;
    const char* action;  // null: identification names none
  };
  // No card is ever placed in this test. The command stands last in every list, also after
  // --reader, because the check of the first output line takes its name from args.back().
  const Case cases[] = {
      {{"identify"}, "no card on reader \"Sim Dual Reader PICC 0\"", nullptr},
      {{"--reader", "Elsewhere 0", "reinstall"}, "reader \"Elsewhere 0\" not found",
       "Call the line engineer: station set-up"},
      {{"validate"}, "no card on reader \"Sim Dual Reader PICC 0\"", "Place the fob back and start again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const CliRun result = run(c.args);
    EXPECT_EQ(result.status, kExitNoCard);
    EXPECT_TRUE(result.out.starts_with(c.args.back() + ": FAILED\n")) << result.out;
    EXPECT_NE(result.out.find(c.error), std::string::npos) << result.out;
    const auto action_line = result.out.find("\n  action ");
    if (c.action == nullptr) {
      EXPECT_EQ(action_line, std::string::npos) << result.out;
    } else {
      ASSERT_NE(action_line, std::string::npos) << result.out;
      // The newline, two spaces and "action" are nine characters, so the search for the value
      // starts at action_line + 9 and skips the padding. Taking one character more than the
      // action's length pulls in the newline and proves that the text ends there.
      EXPECT_EQ(result.out.substr(result.out.find_first_not_of(' ', action_line + 9), std::strlen(c.action) + 1),
                std::string(c.action) + "\n")
          << result.out;
    }
  }
}

// What the exit status tells a script, one case each.
TEST_F(CliStation, ExitStatusesTellWhatHappened) {
  // The fob lies on the reader added first, so "1" and "dual" both lead to it. Both names contain
  // "PICC", which is what makes "picc" ambiguous.
  sim->add_reader(kPicc);
  sim->add_reader("Sim Second PICC 1");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool fob;
    bool stopped;  // Ctrl-C came first
    int status;
  };
  // The last two kinds of reader trouble differ: a part that fits two readers is a usage error,
  // while a name that fits none counts as nothing found within the wait.
  const Case cases[] = {
      {"a good identification", {"identify"}, true, false, kExitSuccess},
      {"the reader by its number", {"identify", "--reader", "1"}, true, false, kExitSuccess},
      {"the reader by a part of its name", {"identify", "--reader", "dual"}, true, false, kExitSuccess},
      {"a blank fob fails its validation", {"validate"}, true, false, kExitFailure},
      {"an unknown option", {"identify", "--frob"}, true, false, kExitUsage},
      {"a reader named by a part two readers share", {"identify", "--reader", "picc"}, true, false, kExitUsage},
      {"no card within the wait", {"identify", "--wait", "1"}, false, false, kExitNoCard},
      {"no such reader within the wait", {"identify", "--reader", "Elsewhere", "--wait", "0"}, true, false,
       kExitNoCard},
      {"Ctrl-C during a loop", {"identify", "--loop"}, true, true, kExitInterrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (sim->has_card(kPicc)) sim->remove_card(kPicc);
    if (c.fob) place(vfob::FobSetup::kDefault);
    // Set on every pass, not just for the interrupted case, so that one case's flag cannot stop
    // the next.
    stop.store(c.stopped);
    // Only the status is compared, but run() also checks that contexts and cards were released, so
    // every way out listed here is covered for that too.
    EXPECT_EQ(run(c.args).status, c.status);
  }
  stop.store(false);
}

// Needs neither container nor certificates: the command works on the applet instance alone, and
// the audit record must say that it was installed again.
TEST_F(CliStation, ReinstallReplacesTheAppletInstance) {
  sim->add_reader(kPicc);
  const auto fob = place(vfob::FobSetup::kDefault);
  const CliRun result = run({"reinstall", "--json"});
  EXPECT_EQ(result.status, kExitSuccess) << result.out << result.err;
  const auto line = record(result);
  EXPECT_EQ(line["uid"], hex::encode(fob->uid()));
  EXPECT_EQ(line["audit_record"]["installed"], true) << line;
  EXPECT_NE(result.err.find("[reinstall] Install applet instance: done"), std::string::npos) << result.err;
}

// The fob already lies there when the loop starts and must count as the first one. The stop flag
// stays false, so the count of one is what ends the run.
TEST_F(CliStation, LoopHandlesTheFobOnTheReaderAndStopsAfterTheCount) {
  sim->add_reader(kPicc);
  const auto fob = place(vfob::FobSetup::kDefault);
  const CliRun result = run({"identify", "--json", "--loop", "--count", "1"});
  EXPECT_EQ(result.status, kExitSuccess) << result.err;
  EXPECT_EQ(record(result)["uid"], hex::encode(fob->uid()));
}

// No fob is placed and no count is given, so the run can only end because the folder is empty. As
// no fob was worked on, stdout stays empty and the reason goes to stderr.
TEST_F(CliStation, LoopEndsWithAnErrorWhenTheContainerFoldersRunOut) {
  sim->add_reader(kPicc);
  std::filesystem::create_directories(dir_->path() / "loop-empty");
  const CliRun result = run({"production", "--loop", "--containers", (dir_->path() / "loop-empty").string(),
                             "--certs", certs()});
  EXPECT_EQ(result.status, kExitFailure);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("No unused container folder left"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace vx::cli
