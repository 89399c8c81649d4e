// The Production (ULVO) tab's rules with a scripted connect step: when it runs, what its
// outcome leaves, the job slot following the tab, and the server-driven flow's messages.
#include <gtest/gtest.h>

#include <set>

#include "core/verdict.hpp"
#include "scripted_station.hpp"

namespace vx::app {
namespace {

namespace nfc_msg = station::nfc_msg;

// A test thread plays both the typist and the threads behind the tab. Keystrokes reach the app
// through ulvo_passphrase_edited, which may call the scripted connect worker; that worker records
// its arguments and keeps the Sender, so the step stays open until the test answers. Card results
// enter by nfc_sender. Either way the message waits in a queue until frame() runs update_frame, so
// each test sends first, draws a frame, and then reads the panel, verdict, activity line and job
// slot.
struct ScriptedConnect {
  std::vector<std::pair<std::string, std::string>> calls;  // (configuration path, passphrase)
  std::optional<Sender<ulvo_flow::ConnectOutcome>> pending;

  CardWorkers workers() {
    CardWorkers w;
    // The lambda keeps a pointer to this object, so the object must stay in place for as long as
    // the station can start a connect step.
    w.connect = [this](std::string path, SecretBytes passphrase, Sender<ulvo_flow::ConnectOutcome> sender) -> WorkerStart {
      calls.emplace_back(std::move(path),
                         std::string(reinterpret_cast<const char*>(passphrase.data()), passphrase.size()));
      // Holding the sender keeps the step running from the station's side. Dropping it unsent
      // looks like a worker that died.
      pending = std::move(sender);
      // An empty WorkerStart means the worker started; a failed start carries its reason as
      // std::unexpected.
      return {};
    };
    return w;
  }
  // Needs a step in progress, since pending is dereferenced without a check. The message goes out
  // before the sender is dropped, as with a worker that reports and then ends.
  void answer(ulvo_flow::ConnectOutcome outcome) {
    pending->send(std::move(outcome));
    pending.reset();
  }
};

std::shared_ptr<ulvo::UlvoConnection> test_connection() {
  auto client = std::make_shared<ulvo::UlvoClient>(ulvo::ClientEndpoints{}, nullptr);
  return std::make_shared<ulvo::UlvoConnection>(client, nullptr);
}

// The complete success case: connection, seed, container key and server values together. The tests
// for partial results fill in fewer of these fields by hand.
ulvo_flow::ConnectOutcome connected_outcome() {
  ulvo_flow::ConnectOutcome outcome;
  outcome.connection = test_connection();
  outcome.status = std::string(ulvo_flow::kConnectedStatus);
  outcome.connected = true;
  outcome.seed.seed_uuid = "seed-uuid-1";
  outcome.container_key = ulvo::ContainerKey{SecretBytes(Bytes(32, 0x42))};
  // The optional must hold a value before the next line writes through it.
  outcome.values = ulvo_flow::ServerValues{};
  outcome.values->station_id = "TPS-07";
  return outcome;
}

class UlvoTabTest : public ScriptedStationTest {
 protected:
  ScriptedConnect scripted;

  void SetUp() override {
    start(scripted.workers());
    // The spaces around the path are deliberate: the connect step is expected to receive it
    // without them.
    app->ulvo.config_path = " data/ulvo-config.toml ";
  }
  // Reports an edit after each character, as a real field would. With a usable path, the first
  // character alone already starts a connect step.
  void type(std::string_view characters) {
    for (const char c : characters) {
      app->ulvo.passphrase.text().push_back(c);
      ulvo_passphrase_edited(*app);
    }
  }
  UlvoPanel panel() const { return ulvo_panel(app->ulvo); }
  // Types a passphrase and answers the connect step with a full connection.
  void connect() {
    // One character gives exactly one step to answer. This relies on the path from SetUp: without
    // it no step would start and answer() would have no sender.
    type("p");
    scripted.answer(connected_outcome());
    frame();
  }
};

TEST_F(UlvoTabTest, ConfigPathStartsWithTheFirstFileThatExists) {
  const auto exists_in = [](std::set<std::string> files) {
    // The set is captured by copy because the returned predicate outlives the parameter.
    return [files](const std::string& path) { return files.contains(path); };
  };
  EXPECT_EQ(default_ulvo_config_path(exists_in({"data/ulvo-config.toml", "ulvo-config.toml"})),
            "data/ulvo-config.toml");
  EXPECT_EQ(default_ulvo_config_path(exists_in({"ulvo-config.toml"})), "ulvo-config.toml");
  EXPECT_EQ(default_ulvo_config_path(exists_in({})), "");
}

TEST_F(UlvoTabTest, NothingHappensWithoutAConfigurationPath) {
  // A path of nothing but spaces counts as no path, so none of the six edits starts a step.
  app->ulvo.config_path = "   ";
  type("secret");
  EXPECT_TRUE(scripted.calls.empty());
  EXPECT_EQ(panel().status, "");
  EXPECT_FALSE(panel().error.has_value());
  EXPECT_TRUE(panel().prompt) << "the panel still asks for both";
}

TEST_F(UlvoTabTest, OneConnectAtATimeThenTheLatestPassphraseAndNothingOnceConnected) {
  // The "s" starts the step; the "e" arrives while it runs and only changes the field's text.
  type("se");
  ASSERT_EQ(scripted.calls.size(), 1u) << "a second connect never starts while one runs";
  EXPECT_EQ(scripted.calls[0], (std::pair<std::string, std::string>{"data/ulvo-config.toml", "s"}));
  EXPECT_EQ(panel().status, "Connecting to Heliot...");
  EXPECT_TRUE(panel().status_busy);
  EXPECT_FALSE(panel().prompt);

  // An outcome with an error and no connection means the login itself failed, which leaves the tab
  // free to try again.
  ulvo_flow::ConnectOutcome wrong;
  wrong.error = "client key: wrong passphrase";
  scripted.answer(std::move(wrong));
  frame();
  // The failed step had been given "s" while the field now holds "se", so the frame that takes the
  // answer also starts the second step.
  ASSERT_EQ(scripted.calls.size(), 2u) << "the passphrase changed meanwhile: tried again";
  EXPECT_EQ(scripted.calls[1].second, "se");
  EXPECT_EQ(repaint.take(), RepaintSchedule::Delay{0});

  scripted.answer(connected_outcome());
  frame();
  ASSERT_TRUE(app->ulvo.connected());
  EXPECT_EQ(panel().status, "Connecting to Heliot... CONNECTED");
  EXPECT_FALSE(panel().status_busy);
  EXPECT_FALSE(panel().error.has_value());
  EXPECT_EQ(ulvo_activity(app->ulvo, app->nfc), "Waiting for key fob...");
  EXPECT_EQ(std::get<ulvo_state::Connected>(app->ulvo.server).values.station_id, "TPS-07");
  EXPECT_EQ(app->ulvo.passphrase.text(), "") << "the passphrase is wiped once it has done its work";
  EXPECT_TRUE(app->ulvo.passphrase.take_forgotten()) << "the field is told to wipe its own copies";

  type("more");
  EXPECT_EQ(scripted.calls.size(), 2u) << "a held connection is never replaced";
}

TEST_F(UlvoTabTest, TypingAPassphraseLeavesNoCopiesInFreedMemory) {
  app->ulvo.config_path.clear();  // no connect step: only the field's buffer matters here
  // The address is taken before typing, so comparing it later shows whether the text ever moved. A
  // string that outgrows its buffer copies itself to a new one and frees the old one with the
  // characters still in it.
  const char* buffer = app->ulvo.passphrase.text().data();
  // 200 characters are far more than a string keeps inside itself, so the room must have been
  // reserved before the first keystroke.
  type(std::string(200, 'x'));
  EXPECT_EQ(app->ulvo.passphrase.text().data(), buffer) << "the field's buffer was reallocated while typing";
  EXPECT_FALSE(app->ulvo.passphrase.take_forgotten());
  app->ulvo.passphrase.forget();
  EXPECT_EQ(app->ulvo.passphrase.text(), "");
  EXPECT_EQ(app->ulvo.passphrase.text().data(), buffer) << "the wiped buffer stays for the next typing";
  EXPECT_TRUE(app->ulvo.passphrase.take_forgotten());
  EXPECT_FALSE(app->ulvo.passphrase.take_forgotten()) << "the field is told once";
}

TEST_F(UlvoTabTest, NoLoginLeavesTheTabNotConnectedWithItsErrorAndTheNextTypingTriesAgain) {
  type("p");
  // Dropping the sender without a message closes the queue, which the next frame turns into an
  // error of its own.
  scripted.pending.reset();  // the step ended without a word
  frame();
  EXPECT_EQ(panel().error, "connect step ended without an answer");
  EXPECT_EQ(panel().status, "");
  EXPECT_FALSE(panel().prompt) << "the error stands in its place";
  EXPECT_EQ(app->ulvo.passphrase.text(), "p") << "kept for the next try";
  type("q");
  // One call for "p" and one for "pq": the frame did not retry by itself, because the text was
  // still the one that had just failed.
  ASSERT_EQ(scripted.calls.size(), 2u);
  EXPECT_EQ(scripted.calls[1].second, "pq");

  // Swapped in while the "pq" step is still open. That step answers through the sender it already
  // has; the new worker is first called by the next keystroke.
  app->workers.connect = [](std::string, SecretBytes, Sender<ulvo_flow::ConnectOutcome>) -> WorkerStart {
    return std::unexpected(std::string("no thread"));
  };
  ulvo_flow::ConnectOutcome wrong;
  wrong.error = "client key: wrong passphrase";
  scripted.answer(std::move(wrong));
  frame();
  EXPECT_EQ(panel().error, "client key: wrong passphrase");
  type("r");
  EXPECT_EQ(panel().error, "cannot start the connect step: no thread");
  // A start that failed must not leave the tab marked as connecting, or later typing would wait
  // for an answer that cannot come.
  EXPECT_FALSE(panel().status_busy);
  EXPECT_FALSE(app->ulvo.connected());
}

TEST_F(UlvoTabTest, FailureAfterLoginKeepsTheConnectionAndDoesNotRetry) {
  type("p");
  ulvo_flow::ConnectOutcome seed_failed;
  // A connection without the connected flag: the login worked and a later request failed. The held
  // connection is what stops further connect steps.
  seed_failed.connection = test_connection();
  seed_failed.status = std::string(ulvo_flow::kConnectingStatus);
  seed_failed.error = "HTTP 500: seed";
  scripted.answer(std::move(seed_failed));
  frame();
  EXPECT_EQ(panel().error, "HTTP 500: seed");
  EXPECT_EQ(panel().status, "Connecting to Heliot...");
  EXPECT_FALSE(panel().status_busy);
  EXPECT_FALSE(panel().prompt);
  EXPECT_EQ(ulvo_activity(app->ulvo, app->nfc), "");
  EXPECT_FALSE(app->ulvo.connected());
  EXPECT_EQ(app->ulvo.passphrase.text(), "") << "no connect step will use it again: wiped";
  type("q");
  EXPECT_EQ(scripted.calls.size(), 1u);
  // Showing the tab rules out the other reason for an unarmed slot.
  select_tab(*app, Tab::ProductionUlvo);
  EXPECT_FALSE(app->ulvo_slot->armed()) << "no seed, no job";
}

TEST_F(UlvoTabTest, TheJobIsArmedOnlyWhileTheTabIsShown) {
  // The tab is already open when the outcome arrives, so here the frame that takes the outcome
  // arms the slot, not a tab switch.
  select_tab(*app, Tab::ProductionUlvo);
  connect();
  EXPECT_TRUE(app->ulvo_slot->armed()) << "connecting on the tab arms the job";
  ASSERT_TRUE(app->ulvo_slot->copy().has_value());
  EXPECT_EQ(app->ulvo_slot->copy()->seed_uuid, "seed-uuid-1");

  select_tab(*app, Tab::NfcInfo);
  EXPECT_FALSE(app->ulvo_slot->armed()) << "elsewhere fobs are only identified";
  select_tab(*app, Tab::ProductionUlvo);
  EXPECT_TRUE(app->ulvo_slot->armed());

  // The flag the flow reads follows the check box.
  app->ulvo.report_usage->store(false);
  // The slot is not armed again between the store and this copy, so the job must share the tab's
  // flag and not hold its value from arming time.
  EXPECT_FALSE(app->ulvo_slot->copy()->report_usage->load());
  app->ulvo.report_usage->store(true);
  EXPECT_TRUE(app->ulvo_slot->copy()->report_usage->load());
}

TEST_F(UlvoTabTest, FlowResultsAndTheLiftedFob) {
  connect();  // only a connected tab arms the job whose results arrive here
  provision::ProvisionSummary summary;
  summary.success = true;
  summary.apdu_count = 42;
  summary.fob_uid = "04c1d2e3f4a5b6000000";  // the flow names the card UID
  // The two identifiers differ on purpose: the summary carries 20 hex digits and the message 14,
  // so the checks below can tell which one the verdict and the rows use.
  nfc_sender.send(nfc_msg::UlvoFinished{summary, station::ErrorKind::None, fixtures::chip_uid("04c1d2e3f4a5b6")});
  frame();
  EXPECT_EQ(panel().status, "ULVO Provisioning OK");
  ASSERT_TRUE(app->ulvo.outcome.has_value());
  EXPECT_EQ(ulvo_activity(app->ulvo, app->nfc), "") << "the outcome is shown instead";
  ASSERT_TRUE(ulvo_verdict(app->ulvo).has_value());
  EXPECT_TRUE(ulvo_verdict(app->ulvo)->pass);
  EXPECT_EQ(ulvo_verdict(app->ulvo)->chip_uid, "04c1d2e3f4a5b6") << "the band names the chip UID";
  EXPECT_EQ(ulvo_outcome_rows(*app->ulvo.outcome).front(), (GridRow{"Card UID:", "04c1d2e3f4a5b6000000", mono()}));

  // The first field holds either a summary or an error text. The error kind beside it selects the
  // operator's action.
  nfc_sender.send(nfc_msg::UlvoFinished{std::string("HTTP 0: connection refused"), station::ErrorKind::KeyServer, fixtures::chip_uid("04c1d2e3f4a5b6")});
  frame();
  EXPECT_EQ(panel().status, "ULVO Provisioning error: HTTP 0: connection refused");
  EXPECT_FALSE(app->ulvo.outcome.has_value()) << "the fob's own error replaces the outcome before it";
  ASSERT_TRUE(ulvo_verdict(app->ulvo).has_value());
  EXPECT_FALSE(ulvo_verdict(app->ulvo)->pass);
  EXPECT_EQ(ulvo_verdict(app->ulvo)->reason, "HTTP 0: connection refused");
  EXPECT_EQ(ulvo_verdict(app->ulvo)->chip_uid, "04c1d2e3f4a5b6") << "an error names its fob too";
  EXPECT_EQ(ulvo_verdict(app->ulvo)->action, station::operator_action(station::ErrorKind::KeyServer).action);

  // The summary still says success here, so the status has to report both the provisioned fob and
  // the failed record.
  summary.record_error = "production journal unavailable: database or disk is full";
  nfc_sender.send(nfc_msg::UlvoFinished{summary, station::ErrorKind::None, {}});
  frame();
  EXPECT_EQ(panel().status,
            "ULVO Provisioning: provisioned, but the journal could not record it: production journal unavailable: "
            "database or disk is full");
  // Cleared so that the next status comes from the success flag alone.
  summary.record_error.reset();

  summary.success = false;
  nfc_sender.send(nfc_msg::UlvoFinished{summary, station::ErrorKind::None, {}});
  frame();
  EXPECT_EQ(panel().status, "ULVO Provisioning FAILED");

  // Puts a row in the tracker; otherwise finding it empty after the fob is lifted would prove
  // nothing.
  app->ulvo.tracker->header("Read Key Fob ID");
  nfc_sender.send(nfc_msg::CardRemoved{});
  frame();
  EXPECT_FALSE(app->ulvo.outcome.has_value());
  EXPECT_FALSE(ulvo_verdict(app->ulvo).has_value());
  EXPECT_TRUE(app->ulvo.tracker->snapshot().empty());
  EXPECT_EQ(panel().status, "ULVO Provisioning FAILED") << "the last fob's line stays";
  EXPECT_EQ(ulvo_activity(app->ulvo, app->nfc), "Waiting for key fob...");
}

}  // namespace
}  // namespace vx::app
