// vx-station-cli's ulvo command against the local key server over mutual TLS and virtual fobs
// on the simulated PC/SC service: the connect step before any fob, a provisioned fob's JSON
// record, the retry policy, the usage report switch, and the ways it ends with exit status 1 or 2.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <vfob/fob_setup.hpp>
#include <vfob/virtual_fob.hpp>
#include <vx/fixtures/temp_dir.hpp>
#include <vx/sim/sim_pcsc.hpp>

#include "vx/cli/cli.hpp"
#include "cli_run.hpp"
#include "vx/cli/cli_options.hpp"
#include "support/flow_server.hpp"
#include "vx/base/hex.hpp"
#include "vx/journal/journal.hpp"

namespace vx::cli {
namespace {

using key_server::Behaviour;
using key_server::Endpoint;
using ulvo_flow::testing::kPkiPassphrase;

// Checks the ulvo command from both ends: what the program wrote and returned, and what the key
// server logged. The CliUlvo fixture joins a local server, a configuration file that points to it,
// one simulated reader and a passphrase source; run() hands these to the program. A run first
// connects and fetches a seed, then works on the fob with a container from the server, and reports
// usage if asked. Tests that repeat runs reset the server or change its behaviour in between, and
// put a new fob on the reader where one is needed. The command line's own rules are tested at the
// end without the fixture.
constexpr const char* kPicc = "Sim Dual Reader PICC 0";

using testing::CliRun;

// Wraps plain text in the success type of a passphrase source, so a case can answer with the right
// passphrase or a wrong one; a source that has none returns an unexpected value instead.
std::expected<SecretBytes, std::string> typed(std::string_view text) {
  return SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Server, folder, reader and stop flag belong to a single test. The folder is declared before the
// server and so outlives it on teardown.
class CliUlvo : public ::testing::Test {
 protected:
  // The members already exist when this runs, so the server can write a configuration that matches
  // it into the folder; the path is kept for --config.
  void SetUp() override {
    deps.backend = sim;
    sim->add_reader(kPicc);
    config = keys.write_config(dir.path()).string();
  }

  // Puts a fob on kPicc without clearing the reader first; tests that place one after another
  // remove the old card themselves. The result gives access to the UID the record must show.
  std::shared_ptr<vfob::VirtualFob> place(vfob::FobSetup setup = vfob::FobSetup::kDefault) {
    auto fob = vfob::make_fob(setup);
    sim->insert_card(kPicc, fob);
    return fob;
  }

  // Unless a test supplies another source, the program is handed the right passphrase by a
  // callback, so no run waits for someone to type.
  CliRun run(
      const std::vector<std::string>& args, PassphraseSource passphrase = [] { return typed(kPkiPassphrase); }) {
    const CliEnvironment env{deps, stop, std::chrono::milliseconds(1000), false, std::move(passphrase)};
    return testing::run_cli_captured(args, env, *sim);
  }

  // For runs that write a single JSON line; the test with two readers writes two and parses them
  // itself.
  static nlohmann::json record(const CliRun& run) { return testing::single_record(run); }

  fixtures::TempDir dir{"vx-cli-ulvo"};
  ulvo_flow::testing::FlowServer keys;
  std::string config;
  std::shared_ptr<sim::SimPcsc> sim = std::make_shared<sim::SimPcsc>();
  station::FlowDeps deps;
  std::atomic<bool> stop{false};
};

// The two passes differ only in the switch, and the server's log decides: one container and one
// seed in both, but a usage request only in the second.
TEST_F(CliUlvo, ProvisionsTheFobOnTheReaderAndReportsUsageOnlyWhenAsked) {
  for (const bool report : {false, true}) {
    SCOPED_TRACE(report ? "--report-usage" : "no usage report");
    sim->remove_card(kPicc);
    // A new fob for each pass, so the second run does not meet one that is already provisioned.
    const auto fob = place();
    // Without the reset the request counts of the first pass would add to those of the second, and
    // the expected single container and seed request would not hold.
    keys.server().reset();
    std::vector<std::string> args{"ulvo", "--json", "--config", config};
    if (report) args.push_back("--report-usage");
    const CliRun result = run(args);
    EXPECT_EQ(result.status, kExitSuccess) << result.out << result.err;
    const auto line = record(result);
    EXPECT_EQ(line["command"], "ulvo");
    EXPECT_EQ(line["success"], true) << line["error"];
    EXPECT_EQ(line["reader"], kPicc);
    EXPECT_EQ(line["uid"], hex::encode(fob->uid()) + "000000");  // the JCOP card UID
    // The deprecated "uid" is the card UID here; the two named fields say which is which.
    EXPECT_EQ(line["card_uid"], hex::encode(fob->uid()) + "000000");
    EXPECT_EQ(line["chip_uid"], hex::encode(fob->uid()));
    EXPECT_TRUE(line["journal_id"].is_number_integer()) << line;
    EXPECT_EQ(line["stage"], "POST_PERSONALIZATION");
    // No serial was configured on this fob, so the expected one is worked out from its UID.
    EXPECT_EQ(line["fesn"], vfob::default_fesn(fob->uid()));
    EXPECT_EQ(line["report_usage"], report);
    ASSERT_TRUE(line["audit_record"].is_object()) << line["audit_record"];
    EXPECT_EQ(line["audit_record"]["overall_result"], "Success");

    const auto log = keys.server().request_log();
    EXPECT_EQ(log.count(Endpoint::kContainers), 1);
    // Guards the back() below, which must not be called on an empty vector.
    ASSERT_FALSE(log.containers.empty());  // every container the server issued so far
    // The list is not limited to this pass, so the container just used is the last in it.
    EXPECT_EQ(line["spid"], log.containers.back().spid);
    EXPECT_EQ(log.count(Endpoint::kSeeds), 1);
    EXPECT_EQ(log.count(Endpoint::kUsage), report ? 1 : 0);
    // Each text only has to occur somewhere on stderr; their order is not checked here.
    for (const char* progress :
         {"[ulvo] Connect: done - Connecting to Heliot... CONNECTED", "[ulvo] Read Key Fob ID",
          "[ulvo] Generate ULVO Container: done", "[ulvo] Verify certs + signature: done", "[ulvo] SUCCESS"}) {
      EXPECT_NE(result.err.find(progress), std::string::npos) << progress << "\n" << result.err;
    }
  }
}

// Covers failures on both sides of the connect step. Four cases fail during it and must not touch
// the card; the bad container signature shows up only once a fob is being worked on.
TEST_F(CliUlvo, FailuresExitWithOne) {
  struct Case {
    std::string name;
    std::string config;
    PassphraseSource passphrase;
    // Changes the server for this case alone; null where the server is to behave normally.
    std::function<void(Behaviour&)> fault;
    std::string error;     // a prefix of the record's error
    std::string progress;  // a line on stderr
    bool card_used;
    const char* error_kind;  // with the action the operator is shown
    const char* action;
  };
  const std::string absent = (dir.path() / "absent.toml").string();
  // The exact kind and action belong to each case: a wrong passphrase has its own, a missing
  // passphrase or configuration is station set-up, and a refused seed or a bad signature is key
  // server trouble.
  const Case cases[] = {
      {"wrong passphrase", config, [] { return typed("not the passphrase"); }, nullptr, "Wrong key passphrase",
       "[ulvo] Connect: failed - Wrong key passphrase", false, "wrong_passphrase",
       "Wrong key passphrase"},
      {"no passphrase to be had", config,
       []() -> std::expected<SecretBytes, std::string> { return std::unexpected(std::string("no terminal here")); },
       nullptr, "no terminal here", "", false, "setup", "Call the line engineer: station set-up"},
      {"configuration missing", absent, [] { return typed(kPkiPassphrase); }, nullptr,
       "Config parse error: read " + absent + ": No such file or directory",
       "[ulvo] Connect: failed - Config parse error", false, "setup", "Call the line engineer: station set-up"},
      {"no seed", config, [] { return typed(kPkiPassphrase); }, [](Behaviour& b) { b.seed_status = 500; },
       "HTTP 500: ", "[ulvo] Connect: failed - HTTP 500: ", false, "key_server",
       "Place the fob again: key server trouble"},
      {"bad container signature", config, [] { return typed(kPkiPassphrase); },
       [](Behaviour& b) { b.container.bad_signature = true; },
       "container signature INVALID: ", "[ulvo] Retry Provisioning (server stage)", true, "key_server",
       "Place the fob again: key server trouble"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->remove_card(kPicc);
    place();
    // The reset comes before the fault is set. The refused seed of one case has to be gone in the
    // next, or the bad signature would never be reached.
    keys.server().reset();
    if (c.fault) keys.server().update_behaviour(c.fault);
    // Connections counted by earlier cases are dropped here, so the check at the end speaks of
    // this run only.
    sim->clear_history();
    const CliRun result = run({"ulvo", "--json", "--config", c.config}, c.passphrase);
    EXPECT_EQ(result.status, kExitFailure);
    const auto line = record(result);
    EXPECT_EQ(line["command"], "ulvo");
    EXPECT_EQ(line["success"], false);
    ASSERT_TRUE(line["error"].is_string()) << line;
    // Only the start is compared, since what follows, such as the rest of a server's answer, is
    // not fixed by the case.
    EXPECT_TRUE(line["error"].get<std::string>().starts_with(c.error)) << line["error"];
    EXPECT_EQ(line["error_kind"], c.error_kind);
    EXPECT_EQ(line["action"], c.action);
    EXPECT_NE(result.err.find(c.progress), std::string::npos) << result.err;
    // Works in both directions: a case that stops at the connect step must show no card
    // connection, and the signature case must show at least one.
    EXPECT_EQ(sim->calls(sim::SimCall::kConnect) > 0, c.card_used) << "no card work before the connect step succeeded";
  }
}

TEST_F(CliUlvo, PassphraseComesFromTheEnvironment) {
  place();
  // The value must be in place before the run, as the program reads it itself; going on without it
  // would test another source.
  ASSERT_EQ(::setenv(kPassphraseVariable, std::string(kPkiPassphrase).c_str(), 1), 0);
  const CliEnvironment env{deps, stop, std::chrono::milliseconds(1000), false};  // the program's own source
  std::ostringstream out;
  std::ostringstream err;
  // Calls run_cli directly because run() always supplies a passphrase source, which would bypass
  // the environment.
  const int status = run_cli(std::vector<std::string>{"ulvo", "--config", config}, out, err, env);
  // Looked up right after the run, before the test's own clean-up removes the variable and hides
  // the answer.
  EXPECT_EQ(std::getenv(kPassphraseVariable), nullptr) << "taken out of the environment once read";
  ::unsetenv(kPassphraseVariable);
  EXPECT_EQ(status, kExitSuccess) << out.str() << err.str();
  EXPECT_TRUE(out.str().starts_with("ulvo: OK\n")) << out.str();
  // Neither stream may show the passphrase, whether the run went well or not.
  EXPECT_EQ(err.str().find(kPkiPassphrase), std::string::npos);
  EXPECT_EQ(out.str().find(kPkiPassphrase), std::string::npos);
}

// The count of one ends the loop after the fob already on the reader; a single seed request shows
// that the loop connected once.
TEST_F(CliUlvo, LoopProvisionsEachFobPlaced) {
  place();
  const CliRun result = run({"ulvo", "--json", "--config", config, "--loop", "--count", "1"});
  EXPECT_EQ(result.status, kExitSuccess) << result.err;
  EXPECT_EQ(record(result)["success"], true);
  EXPECT_EQ(keys.server().request_log().count(Endpoint::kSeeds), 1);
}

// Two readers on one key server connection: a container each from one seed, each fob's rows
// and verdict under its own reader.
TEST_F(CliUlvo, TwoReadersShareOneConnection) {
  constexpr const char* kOther = "Sim Dual Reader PICC 1";
  sim->add_reader(kOther);
  std::map<std::string, std::string> uid_on;
  // The last byte sets the two fobs apart: 04710c00000001 on the first reader and 04710c00000002
  // on the second. place() is not used since it knows only kPicc.
  for (const auto& [reader, last] : {std::pair{kPicc, std::uint8_t{1}}, std::pair{kOther, std::uint8_t{2}}}) {
    vfob::FobConfig fob_config;
    fob_config.uid = {0x04, 0x71, 0x0c, 0x00, 0x00, 0x00, last};
    auto fob = vfob::make_fob(vfob::FobSetup::kDefault, std::move(fob_config));
    sim->insert_card(reader, fob);
    // Seven bytes of chip UID and three zero bytes give the ten-byte card UID, for instance
    // 04710c00000001000000.
    uid_on[reader] = hex::encode(fob->uid()) + "000000";  // the JCOP card UID
  }
  // The count holds for both readers together. Each has one fob that is never exchanged, so two
  // good records mean one from each reader.
  const CliRun result = run({"ulvo", "--json", "--config", config, "--report-usage", "--loop", "--count", "2",
                             "--reader", kPicc, "--reader", kOther});
  EXPECT_EQ(result.status, kExitSuccess) << result.out << result.err;
  std::istringstream lines(result.out);
  // A set, so its size of two proves that the fobs got different containers and not the same one
  // twice.
  std::set<std::string> spids;
  std::size_t records = 0;
  for (std::string text; std::getline(lines, text); ++records) {
    const auto line = nlohmann::json::parse(text);
    EXPECT_EQ(line["success"], true) << line;
    // Either reader may finish first, so the expected UID is looked up by the reader the record
    // names and not by its position.
    EXPECT_EQ(line["uid"], uid_on[line["reader"].get<std::string>()]) << line;
    spids.insert(line["spid"].get<std::string>());
  }
  EXPECT_EQ(records, 2u) << result.out;
  EXPECT_EQ(spids.size(), 2u) << result.out;
  const auto log = keys.server().request_log();
  EXPECT_EQ(log.count(Endpoint::kSeeds), 1) << "one connection for both readers";
  EXPECT_EQ(log.count(Endpoint::kContainers), 2);
  EXPECT_EQ(log.count(Endpoint::kUsage), 2);
  for (const char* reader : {kPicc, kOther}) {
    // With several readers each progress line begins with the reader's name in brackets; this
    // shows that both fobs reached success under their own reader.
    EXPECT_NE(result.err.find("[" + std::string(reader) + "] [ulvo] SUCCESS\n"), std::string::npos) << result.err;
  }
}

// A report the key server refused stays in the journal and goes out again: with
// --resend-usage (exit status 0 only once none is left pending) and after the connect step.
TEST_F(CliUlvo, RefusedUsageReportsAreSentAgainFromTheJournal) {
  // All steps share this file, and each step is a complete run of its own, so a pending report can
  // only reach the next step through the journal.
  const std::string journal_file = (dir.path() / "journal.sqlite").string();
  struct Step {
    std::string name;
    std::vector<std::string> args;  // after "ulvo --json --config C --journal J"
    bool refuse_usage;              // the server refuses the next usage report
    bool fob;                       // a fresh fob lies on the reader
    int status;
    std::vector<std::string> progress;  // lines on stderr, "{container}" and "{row}" standing for the first fob's
    std::size_t pending_after;
  };
  // The order matters, as each step starts from the reports the last one left: pending goes 1, 1,
  // 0, 0, 1, 0. A refused report does not spoil its fob, so the run that caused it still succeeds,
  // whereas a resend that leaves one pending fails.
  const Step steps[] = {
      {"a fob whose report is refused", {"--report-usage"}, true, true, kExitSuccess, {"[ulvo] SUCCESS"}, 1},
      {"resend refused again",
       {"--resend-usage"},
       true,
       false,
       kExitFailure,
       {"[ulvo] Resend usage: failed - container {container} (operation {row}): HTTP 500: usage store down"},
       1},
      {"resend taken",
       {"--resend-usage"},
       false,
       false,
       kExitSuccess,
       {"[ulvo] Resend usage: done - container {container} (operation {row})"},
       0},
      {"nothing left to resend", {"--resend-usage"}, false, false, kExitSuccess, {}, 0},
      {"a second fob whose report is refused", {"--report-usage"}, true, true, kExitSuccess, {"[ulvo] SUCCESS"}, 1},
      {"the next fob's connect sends it",
       {"--report-usage"},
       false,
       true,
       kExitSuccess,
       {"[ulvo] Resend usage: done - container {container} (operation {row})", "[ulvo] Read Key Fob ID"},
       0},
  };
  std::string container;  // of the last fob whose report was refused
  std::string row;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.fob) {
      sim->remove_card(kPicc);
      place();
    }
    keys.server().update_behaviour([&](Behaviour& b) {
      // Removes a refusal left over from the step before, so that only the steps that ask for one
      // meet it.
      b.failures.erase(Endpoint::kUsage);
      if (step.refuse_usage) b.failures[Endpoint::kUsage] = {500, "usage store down", 1};
    });
    std::vector<std::string> args{"ulvo", "--json", "--config", config, "--journal", journal_file};
    args.insert(args.end(), step.args.begin(), step.args.end());
    const CliRun result = run(args);
    EXPECT_EQ(result.status, step.status) << result.out << result.err;
    const auto line = record(result);
    // Noted only when a new fob's report was refused. The steps that follow must name this same
    // report: the last one sends that of the second fob while it is working on the third.
    if (step.refuse_usage && step.fob) {
      container = keys.server().request_log().containers.back().uuid;
      row = std::to_string(line["journal_id"].get<std::int64_t>());
    }
    // Each search starts where the last text was found, so the lines have to appear in the order
    // given; in the last step the resend must come before the fob is read.
    std::size_t at = 0;
    // Taken by value because the placeholders are replaced in it; with journal row 7, "(operation
    // {row})" becomes "(operation 7)".
    for (std::string expected : step.progress) {
      for (const auto& [name, value] :
           {std::pair<std::string, std::string>{"{container}", container}, {"{row}", row}}) {
        if (const auto found = expected.find(name); found != std::string::npos)
          expected.replace(found, name.size(), value);
      }
      const auto found = result.err.find(expected, at);
      EXPECT_NE(found, std::string::npos) << expected << "\nin order in\n" << result.err;
      at = found == std::string::npos ? at : found;
    }
    // Only the resend record carries "pending", and its "success" must agree with that number
    // being zero.
    if (step.args.front() == "--resend-usage") {
      EXPECT_EQ(line["pending"], step.pending_after) << line;
      EXPECT_EQ(line["success"], step.pending_after == 0) << line;
    }
    // Reads the journal independently of the program's own record, so the number of pending
    // reports is confirmed from the file itself.
    auto journal = journal::Journal::open(journal_file);
    ASSERT_TRUE(journal.has_value()) << journal.error();
    const auto pending = journal->pending_usage_reports();
    ASSERT_TRUE(pending.has_value()) << pending.error();
    EXPECT_EQ(pending->size(), step.pending_after);
  }
}

// Parses arguments only, so it needs no server, reader or fob. The option is given once as
// --config=c.toml and once as two arguments, and both forms must be accepted.
TEST(CliUlvoOptions, TheCommandLine) {
  const auto parsed = parse_cli(std::vector<std::string>{"ulvo", "--config=c.toml", "--report-usage", "--loop"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->command, Command::Ulvo);
  EXPECT_EQ(parsed->config, "c.toml");
  EXPECT_TRUE(parsed->report_usage);
  EXPECT_TRUE(parsed->loop);
  EXPECT_FALSE(parse_cli(std::vector<std::string>{"ulvo", "--config", "c.toml"})->report_usage);
  EXPECT_FALSE(parsed->resend_usage);
  EXPECT_TRUE(parse_cli(std::vector<std::string>{"ulvo", "--config", "c.toml", "--resend-usage"})->resend_usage);

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The options a command requires are filled in, except in the first case, so that each refusal
  // is about the option it names. The message for --passphrase repeats the option but not the
  // value given with it.
  const Case cases[] = {
      {{"ulvo"}, "ulvo needs --config PATH"},
      {{"ulvo", "--config", "c", "--passphrase", "secret"}, "unknown option '--passphrase'"},
      {{"identify", "--report-usage"}, "--report-usage does not apply to identify"},
      {{"production", "--certs", "k", "--container", "c", "--config", "x"}, "--config does not apply to production"},
      {{"ulvo", "--config", "c", "--certs", "k"}, "--certs does not apply to ulvo"},
      {{"ulvo", "--config", "c", "--resend-usage", "--loop"}, "--resend-usage does not take --loop"},
      {{"production", "--certs", "k", "--container", "c", "--resend-usage"},
       "--resend-usage does not apply to production"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto refused = parse_cli(c.args);
    // Reading error() is only valid when parsing was refused, so an accepted line has to stop the
    // test here.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.message);
  }
}

}  // namespace
}  // namespace vx::cli
