// The card tabs' per-frame rules with scripted workers: what starts a worker and with which
// inputs, how its messages land in the tab, and what lifting the fob resets.
#include <gtest/gtest.h>

#include "core/reinstall_tab.hpp"
#include "core/verdict.hpp"
#include "scripted_station.hpp"

namespace vx::app {
namespace {

namespace nfc = station::nfc;
using namespace std::chrono_literals;
using station::StageStatus;
using station::StepStatus;

constexpr const char* kTabsReader = "ACS ACR1281 1S Dual Reader PICC 0";

// Workers that only record their inputs and hand the test their senders.
struct ScriptedWorkers {
  // What choose_reader answers; a test empties it to play a station without a PICC reader.
  std::optional<std::string> reader = kTabsReader;
  std::optional<std::string> refuse;  // set: no worker can be started, for this reason
  std::string busy_reader;             // a worker of another tab owns this reader
  std::vector<station::ProvisionRequest> provisions;
  std::vector<std::string> reinstalls;
  std::vector<std::string> validations;
  std::vector<station::ProductionRequest> productions;
  // The sender of the worker started last. Resetting it closes the channel, which is how a test
  // plays a worker that vanished without a result. Provision and Re-install share this one, so
  // starting either replaces the sender kept for the other.
  std::optional<Sender<station::RunMessage>> run;
  std::optional<Sender<station::ValidationMessage>> validate;
  std::optional<Sender<station::ProductionMessage>> production;

  // The callbacks hold a pointer to this object, so it must stay in place while the app may call
  // them; in return, a field changed in the middle of a test takes effect at the next call. A
  // refusal returns before anything is recorded, so the vectors count only workers that really
  // started.
  CardWorkers workers() {
    CardWorkers w;
    w.choose_reader = [this] { return reader; };
    w.provision = [this](station::ProvisionRequest request, Sender<station::RunMessage> sender) -> WorkerStart {
      if (refuse) return std::unexpected(*refuse);
      provisions.push_back(std::move(request));
      run = std::move(sender);
      return {};
    };
    w.busy = [this](const std::string& name) { return busy_reader == name; };
    w.reinstall = [this](std::string name, ChipUid /*chip_uid*/, Sender<station::RunMessage> sender) -> WorkerStart {
      if (refuse) return std::unexpected(*refuse);
      reinstalls.push_back(std::move(name));
      run = std::move(sender);
      return {};
    };
    w.validate = [this](std::string name, ChipUid /*chip_uid*/,
                        Sender<station::ValidationMessage> sender) -> WorkerStart {
      if (refuse) return std::unexpected(*refuse);
      validations.push_back(std::move(name));
      validate = std::move(sender);
      return {};
    };
    w.production = [this](station::ProductionRequest request, Sender<station::ProductionMessage> sender) -> WorkerStart {
      if (refuse) return std::unexpected(*refuse);
      productions.push_back(std::move(request));
      production = std::move(sender);
      return {};
    };
    return w;
  }
};

// The card UID is the chip UID with "000000" appended: 045a3c129e6180 gives 045a3c129e6180000000.
// The two differ on purpose in length, so a test can tell which of them reached a worker.
station::KeyFobInfo fob(std::string chip_uid = "045a3c129e6180") {
  station::KeyFobInfo info;
  info.reader = kTabsReader;
  info.card_uid = fixtures::card_uid(chip_uid + "000000");
  info.chip_uid = fixtures::chip_uid(chip_uid);
  return info;
}

// Drives the whole app with scripted workers: place and lift send what the NFC side would send and
// then run one frame, so the tab rules have already acted when they return. A test then looks at
// the inputs the workers recorded, and answers through their senders.
class CardTabsTest : public ScriptedStationTest {
 protected:
  ScriptedWorkers scripted;

  void SetUp() override { start(scripted.workers()); }
  // The arrival and the key fob state go out together and are taken by one frame. A test that
  // needs a new state without a new placement sends the State message alone.
  void place(const std::string& chip_uid = "045a3c129e6180") {
    nfc_sender.send(station::nfc_msg::CardArrived{});
    nfc_sender.send(station::nfc_msg::State{nfc::KeyFob{fob(chip_uid)}});
    frame();
  }
  void lift() {
    nfc_sender.send(station::nfc_msg::CardRemoved{});
    frame();
  }
  // Reads the run of the shown tab, so it must be called while Provision or Re-install is chosen;
  // any other tab falls back to Provision's run. The marker text makes a failed expectation
  // readable when the run is in another state.
  [[nodiscard]] std::string run_failure() const {
    const RunTab& run = app->tab == Tab::Reinstall ? app->reinstall : app->provision;
    const auto* failed = std::get_if<run_state::Failed>(&run.state);
    return failed ? failed->text : "<not failed>";
  }
};

// Walks through the preconditions in the order they are reported: first the container folder, then
// the certificates folder, then a real start. A failure stays on the tab until the fob is lifted,
// which is why each new attempt needs lift and place.
TEST_F(CardTabsTest, ProvisionNeedsBothFoldersAndOnlyAFreshFobRetries) {
  select_tab(*app, Tab::Provision);
  place();
  EXPECT_EQ(run_failure(), "Select a container folder first.");

  // The blanks here and the tab character after "/fobs" further down must be gone in the request:
  // the worker is expected to receive "/fobs/X" and "/fobs".
  app->container_folder = "  /fobs/X  ";
  frame();
  EXPECT_EQ(run_failure(), "Select a container folder first.") << "choosing the folder does not restart";
  lift();
  EXPECT_TRUE(app->provision.idle());
  place();
  EXPECT_EQ(run_failure(), "Select a certificates folder first.");

  app->certs_folder = "/fobs\t";
  lift();
  place();
  EXPECT_TRUE(app->provision.running());
  ASSERT_EQ(scripted.provisions.size(), 1u);
  EXPECT_EQ(scripted.provisions[0].container_folder, "/fobs/X");
  EXPECT_EQ(scripted.provisions[0].certs_folder, "/fobs");
  EXPECT_EQ(scripted.provisions[0].reader, kTabsReader);
  EXPECT_EQ(repaint.take(), 0ms);
}

// Follows one provisioning from its first progress message to the lifted fob: rows are updated by
// step name, the first result closes the run, and neither a late message nor a further frame
// changes it or starts another.
TEST_F(CardTabsTest, RunMessagesUpsertStagesAndEndTheRun) {
  app->container_folder = "/fobs/X";
  app->certs_folder = "/fobs";
  select_tab(*app, Tab::Provision);
  place();
  ASSERT_TRUE(scripted.run.has_value());

  // Three messages make two rows. The third one names the same step as the first, so it changes
  // that row in place from InProgress to Done with its detail, and the row keeps its position
  // above "Write payload".
  scripted.run->send(station::run_msg::Progress{"SCP03 authenticate", StageStatus::InProgress, ""});
  scripted.run->send(station::run_msg::Progress{"Write payload", StageStatus::InProgress, ""});
  scripted.run->send(station::run_msg::Progress{"SCP03 authenticate", StageStatus::Done, "key version 0x30"});
  // Same fob and no CardArrived before it, so this is no new placement: the run goes on, and the
  // count of provisions checked below stays at one.
  nfc_sender.send(station::nfc_msg::State{nfc::KeyFob{fob()}});  // keeps the frame busy
  (void)repaint.take();
  update_frame(*app, repaint);
  EXPECT_EQ(app->provision.stages, (std::vector<StageEntry>{{"SCP03 authenticate", StageStatus::Done, "key version 0x30"},
                                                      {"Write payload", StageStatus::InProgress, ""}}));
  // No message is waiting for this frame, so the delay that is left is the one the running spinner
  // asked for.
  frame();
  EXPECT_EQ(repaint.take(), kSpinnerFrame) << "a running provisioning repaints only for its spinner";

  provision::ProvisionSummary summary;
  summary.success = true;
  summary.transaction_id = "FESN-SPID";
  scripted.run->send(station::run_msg::Finished{summary});
  // Already in the channel when the frame drains it, right behind the result. The tab gives up its
  // receiver once it has taken Finished, so this message can no longer turn the success into a
  // failure.
  scripted.run->send(station::run_msg::Failed{"late"});  // nothing after the result is taken
  frame();
  const auto* finished = std::get_if<run_state::Finished>(&app->provision.state);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->summary.transaction_id, "FESN-SPID");
  EXPECT_FALSE(app->provision.messages.has_value());
  EXPECT_EQ(scripted.provisions.size(), 1u) << "no second run on the same fob";
  // "Write payload" was reported as InProgress and never ended. Closing the run turns such a row
  // into Failed even though the summary says success, while rows that had ended keep their status.
  EXPECT_EQ(app->provision.stages.back(), (StageEntry{"Write payload", StageStatus::Failed, "not completed"}))
      << "no row stays in progress once the run is over";

  lift();
  EXPECT_TRUE(app->provision.idle());
  EXPECT_TRUE(app->provision.stages.empty());
}

// Three ways to fail without a worker's own result: the worker vanishes after it started, it is
// refused at the start, or there is no reader to start it on. Each one ends in the Failed state
// with its own text, and a lift in between makes the tab ready for the next.
TEST_F(CardTabsTest, RunWorkerThatEndsWithoutAResultOrCannotStart) {
  select_tab(*app, Tab::Reinstall);
  place();
  ASSERT_EQ(scripted.reinstalls, std::vector<std::string>{kTabsReader});
  // This destroys the only sender, so the tab's next read finds the channel disconnected instead
  // of merely empty.
  scripted.run.reset();  // the worker is gone without a word
  frame();
  EXPECT_EQ(run_failure(), "provision worker terminated");

  lift();
  scripted.refuse = "Resource temporarily unavailable";
  place();
  EXPECT_EQ(run_failure(), "cannot start the re-install worker: Resource temporarily unavailable");

  lift();
  scripted.refuse.reset();
  // The refusal has been cleared first, so the missing reader is the only thing left that can make
  // this start fail.
  scripted.reader.reset();
  place();
  EXPECT_EQ(run_failure(), "No PICC reader found.");
}

// Covers the life of one check: nothing starts on a hidden tab, choosing the tab starts a check on
// the fob already lying there, its result stays until the fob is lifted, and the next placement
// starts a second check.
TEST_F(CardTabsTest, ValidateRunsOncePerFobAndResetsWhenItIsLifted) {
  place();
  EXPECT_TRUE(scripted.validations.empty()) << "only the Validate tab validates";
  select_tab(*app, Tab::Validate);
  frame();
  ASSERT_EQ(scripted.validations, std::vector<std::string>{kTabsReader});

  scripted.validate->send(station::validation_msg::Progress{"Read certificates", StageStatus::Done, ""});
  frame();
  EXPECT_EQ(repaint.take(), 0ms) << "the message woke the window: the next frame comes at once";
  // Nothing new has arrived, but the tab is still checking when the frame begins, so
  // take_validate_messages asks for the next frame after kWorkerRepaint.
  frame();
  EXPECT_EQ(repaint.take(), kWorkerRepaint) << "the spinner's frames while the worker runs";
  station::ValidationResult passed;
  passed.passed = true;
  passed.uid = "045a3c129e6180";
  scripted.validate->send(station::validation_msg::Finished{passed});
  frame();
  ASSERT_TRUE(app->validate.result());
  EXPECT_TRUE(app->validate.result()->passed);
  // One more frame with the fob still on the reader. The result that is held is what blocks a
  // second check, so the count stays at one.
  frame();
  EXPECT_EQ(scripted.validations.size(), 1u);

  lift();
  EXPECT_FALSE(app->validate.result());
  EXPECT_TRUE(app->validate.stages.empty());

  place();
  ASSERT_EQ(scripted.validations.size(), 2u);
  // The second worker goes without a Finished message. The tab must turn this into a failed result
  // of its own, not stay in Checking for good.
  scripted.validate.reset();
  frame();
  ASSERT_TRUE(app->validate.result());
  EXPECT_EQ(app->validate.result()->error, "validate worker terminated");
  EXPECT_FALSE(app->validate.result()->passed);
}

// A worker of another tab still owns the fob: no tab starts a second one on it until it lets go.
TEST_F(CardTabsTest, NoWorkerStartsOnAReaderAnotherWorkerOwns) {
  app->container_folder = "/fobs/X";
  app->certs_folder = "/fobs";
  scripted.busy_reader = kTabsReader;
  // The same fob is announced again for each tab, and the extra frame gives the tab a second
  // chance to start. ProductionFiles comes last and stays chosen, which matters for the end of the
  // test.
  for (const Tab tab : {Tab::Provision, Tab::Reinstall, Tab::Validate, Tab::ProductionFiles}) {
    select_tab(*app, tab);
    place();
    frame();
  }
  EXPECT_TRUE(scripted.provisions.empty() && scripted.reinstalls.empty() && scripted.validations.empty() &&
              scripted.productions.empty());
  // A busy reader is not an error: the tabs stay idle and show no failure, so they can start by
  // themselves as soon as the reader is free.
  EXPECT_TRUE(app->provision.idle() && app->reinstall.idle());
  EXPECT_EQ(repaint.take(), kWorkerRepaint) << "the tab looks again soon";

  // Only the shown tab reacts when the reader is released. That is ProductionFiles, so exactly one
  // production starts, without the fob being placed again.
  scripted.busy_reader.clear();
  frame();
  ASSERT_EQ(scripted.productions.size(), 1u);
  EXPECT_EQ(scripted.productions[0].chip_uid.hex(), "045a3c129e6180");
}

// The settings file's line mode goes with every production request; a misspelt one runs the
// standard sequence, and the settings keep the spelling they had when saved again.
TEST_F(CardTabsTest, ProductionWorksInTheSettingsLineMode) {
  for (const auto& [setting, mode] : {std::pair{"fast", station::LineMode::Fast},
                                      std::pair{"Fast!", station::LineMode::Standard},
                                      std::pair{"standard", station::LineMode::Standard}}) {
    SCOPED_TRACE(setting);
    // The file has to be in place before start is called again, since the app takes its settings
    // when it starts; the app made in SetUp did not see this one.
    save_settings(dir.path() / "settings.json", Cfg{"/fobs/X", "/fobs", {}, {}, setting});
    scripted.productions.clear();
    start(scripted.workers());
    select_tab(*app, Tab::ProductionFiles);
    place();
    ASSERT_EQ(scripted.productions.size(), 1u);
    EXPECT_EQ(scripted.productions[0].line_mode, mode);
    // Saves the settings from the running app. For "Fast!" the run used Standard, yet the file
    // must still say "Fast!", so the app has to keep the original text beside the mode it derived
    // from it.
    remember_folders(*app);
    EXPECT_EQ(load_settings(dir.path() / "settings.json")->line_mode, setting);
  }
}

// Follows a production run whose fob is taken away halfway. The step rows and the tracker are two
// views of the same messages and must agree at each stage, and the removal is flagged without
// ending the worker, whose result is still taken.
TEST_F(CardTabsTest, ProductionMirrorsStepsIntoTheTrackerAndFlagsARemovedFob) {
  app->container_folder = "/fobs/X ";
  app->certs_folder = "/fobs";
  app->production.max_attempts = 5;
  select_tab(*app, Tab::ProductionFiles);
  // Starting a run must clear the tracker; without this leftover entry the check for an empty
  // snapshot below would prove nothing.
  app->production.tracker->header("left over from the last fob");
  place();
  ASSERT_EQ(scripted.productions.size(), 1u);
  const auto& request = scripted.productions[0];
  EXPECT_EQ(request.reader, kTabsReader);
  EXPECT_EQ(request.card_uid.hex(), "045a3c129e6180000000");
  EXPECT_EQ(request.chip_uid.hex(), "045a3c129e6180") << "the worker checks the fob by its chip UID";
  EXPECT_EQ(request.container_folder, "/fobs/X");
  EXPECT_EQ(request.max_attempts, 5);
  EXPECT_EQ(request.line_mode, station::LineMode::Standard);
  EXPECT_TRUE(app->production.tracker->snapshot().empty());

  using station::ProductionStep;
  // Four messages make two rows, since the end of a step replaces its start. The rows are keyed by
  // the step value and the tracker by the step's label, and the failure detail "6982" must reach
  // both.
  scripted.production->send(station::production_msg::Progress{ProductionStep::CardDetected, StepStatus::Started, ""});
  scripted.production->send(station::production_msg::Progress{ProductionStep::CardDetected, StepStatus::Done, "UID"});
  scripted.production->send(station::production_msg::Progress{ProductionStep::Authenticate, StepStatus::Started, ""});
  scripted.production->send(
      station::production_msg::Progress{ProductionStep::Authenticate, StepStatus::Failed, "6982"});
  frame();
  const std::string detected(station::production_step_label(ProductionStep::CardDetected));
  const std::string authenticate(station::production_step_label(ProductionStep::Authenticate));
  EXPECT_EQ(app->production.steps,
            (std::vector<ProductionStepRow>{{ProductionStep::CardDetected, StepStatus::Done, "UID"},
                                            {ProductionStep::Authenticate, StepStatus::Failed, "6982"}}));
  EXPECT_EQ(app->production.tracker->snapshot(),
            (std::vector<station::TrackerEntry>{{detected, station::tracker_status::Done{}, false},
                                                {authenticate, station::tracker_status::Failed{"6982"}, false}}));
  EXPECT_EQ(repaint.take(), 0ms) << "the messages woke the window: the next frame comes at once";
  frame();
  EXPECT_EQ(repaint.take(), kWorkerRepaint) << "the spinner's frames while the worker runs";

  EXPECT_FALSE(app->production.card_removed());
  lift();
  EXPECT_TRUE(app->production.card_removed()) << "the fob left while the worker runs";

  // A step started and never ended reads as not completed once the verdict is in.
  scripted.production->send(station::production_msg::Progress{ProductionStep::Provisioning, StepStatus::Started, ""});
  station::ProductionResult result;
  result.success = false;
  result.failed_at = "scp03";
  scripted.production->send(station::production_msg::Finished{result});
  // Takes the messages without a whole frame. The fob is already gone, so a frame would also reset
  // the tab, and the rows closed as "not completed" could not be seen.
  take_production_messages(app->production);
  const std::string provisioning(station::production_step_label(ProductionStep::Provisioning));
  EXPECT_EQ(app->production.steps.back(),
            (ProductionStepRow{ProductionStep::Provisioning, StepStatus::Failed, "not completed"}));
  EXPECT_EQ(app->production.tracker->snapshot().back(),
            (station::TrackerEntry{provisioning, station::tracker_status::Failed{"not completed"}, false}));
  // The full frame finds a result whose fob is no longer on the reader and drops it together with
  // the tracker's entries, so the tab is ready for the next fob.
  frame();
  EXPECT_FALSE(app->production.result()) << "the fob is already gone: the tab is ready again";
  EXPECT_FALSE(app->production.card_removed());
  EXPECT_TRUE(app->production.tracker->snapshot().empty());
}

// A running worker belongs to its tab and not to the shown one: production goes on and delivers
// its result while Validate is chosen, and coming back shows that result instead of starting over.
// Only lifting the fob clears it.
TEST_F(CardTabsTest, ProductionVerdictStaysUntilTheFobIsLiftedAndWorkersOutliveTabSwitches) {
  select_tab(*app, Tab::ProductionFiles);
  place();
  ASSERT_TRUE(scripted.production.has_value());

  // The operator moves on to Validate while production runs: its messages are still taken
  // and the Validate worker starts on the same fob.
  select_tab(*app, Tab::Validate);
  frame();
  // busy_reader is empty here, so the script reports no reader as owned and Validate is free to
  // start beside production. NoWorkerStartsOnAReaderAnotherWorkerOwns plays the other answer.
  EXPECT_EQ(scripted.validations.size(), 1u);
  station::ProductionResult result;
  result.success = true;
  scripted.production->send(station::production_msg::Finished{result});
  frame();
  ASSERT_TRUE(app->production.result());
  EXPECT_TRUE(app->production.result()->success);

  select_tab(*app, Tab::ProductionFiles);
  frame();
  EXPECT_EQ(scripted.productions.size(), 1u) << "a shown verdict does not start another run";
  lift();
  EXPECT_FALSE(app->production.result());

  place();
  ASSERT_EQ(scripted.productions.size(), 2u);
  scripted.production.reset();
  frame();
  ASSERT_TRUE(app->production.result());
  EXPECT_EQ(app->production.result()->error, "production worker terminated");
}

// A fob swapped for the next one so fast that its removal and the next fob's arrival come in
// one batch: every card tab drops the verdict of the fob before and starts on the new one.
TEST_F(CardTabsTest, AFobSwappedWithinOneFrameStartsTheTabAgain) {
  app->container_folder = "/containers";
  app->certs_folder = "/certs";
  for (const Tab tab : {Tab::Provision, Tab::Validate, Tab::ProductionFiles}) {
    SCOPED_TRACE(static_cast<int>(tab));
    select_tab(*app, tab);
    place();
    station::ProductionResult produced;
    produced.success = true;
    // What these results say does not matter here. The tab only has to hold some result of the
    // first fob when the swap comes.
    if (tab == Tab::Provision) scripted.run->send(station::run_msg::Finished{});
    if (tab == Tab::Validate) scripted.validate->send(station::validation_msg::Finished{});
    if (tab == Tab::ProductionFiles) scripted.production->send(station::production_msg::Finished{produced});
    frame();
    const auto started = [&] {
      return scripted.provisions.size() + scripted.validations.size() + scripted.productions.size();
    };
    const std::size_t before = started();

    station::KeyFobInfo next = fob();
    // Only the chip UID changes, in its last digit; the card UID stays that of the first fob, so
    // it cannot be what tells the two apart.
    next.chip_uid = fixtures::chip_uid("045a3c129e6181");
    nfc_sender.send(station::nfc_msg::CardRemoved{});
    nfc_sender.send(station::nfc_msg::CardArrived{});
    nfc_sender.send(station::nfc_msg::State{nfc::KeyFob{next}});
    frame();
    EXPECT_FALSE(app->production.result()) << "the previous fob's verdict is gone";
    EXPECT_FALSE(app->validate.result());
    // The old verdict must be gone after the first frame, while the new run may start in that
    // frame or in this one. The check for exactly one more start also rules out a second run on
    // the same fob.
    frame();
    EXPECT_EQ(started(), before + 1) << "the new fob gets its own run";
    lift();
  }
}

// The operator looks at another tab while fob 1 is swapped for fob 2, then comes back: the
// tab shows neither fob 1's UID nor its verdict, and works on fob 2. A fob lifted and laid
// down again is a new placement too: its old verdict goes.
TEST_F(CardTabsTest, AResultForAFobThatLeftWhileTheTabWasHiddenIsDroppedWhenItIsChosen) {
  app->container_folder = "/containers";
  app->certs_folder = "/certs";
  struct Case {
    Tab tab;
    std::string second;  // the chip UID placed while the tab is hidden
  };
  // The first four cases swap in a different fob, one for each card tab. The last one lays the
  // same chip UID down again, so a tab that only compared UIDs would wrongly keep its old verdict.
  for (const Case& c : {Case{Tab::Validate, "04bbbbbbbbbbbb"}, Case{Tab::Provision, "04cccccccccccc"},
                        Case{Tab::Reinstall, "04dddddddddddd"}, Case{Tab::ProductionFiles, "04eeeeeeeeeeee"},
                        Case{Tab::Validate, "045a3c129e6180"}}) {
    SCOPED_TRACE(std::string(tab_label(c.tab)) + " then " + c.second);
    // The previous case leaves its second fob on the reader; lifting it gives each case an empty
    // reader to begin with.
    lift();
    select_tab(*app, c.tab);
    place();
    const auto finish = [&] {
      // Ends whichever run is current: a start replaces the kept sender, so calling this a second
      // time answers the second worker and not the first.
      if (c.tab == Tab::Validate) {
        station::ValidationResult passed;
        passed.passed = true;
        // Stays the first fob's UID even when this ends the second check. The verdict is still
        // expected to show the second fob, because validate_verdict prefers the UID the tab noted
        // at the start: "04bbbbbbbbbbbb" wins over this one.
        passed.uid = "045a3c129e6180";
        scripted.validate->send(station::validation_msg::Finished{passed});
      } else if (c.tab == Tab::ProductionFiles) {
        station::ProductionResult produced;
        produced.success = true;
        scripted.production->send(station::production_msg::Finished{produced});
      } else {
        provision::ProvisionSummary summary;
        summary.success = true;
        scripted.run->send(station::run_msg::Finished{summary});
      }
      frame();
    };
    finish();
    const auto verdict = [&]() -> std::optional<Verdict> {
      switch (c.tab) {
        case Tab::Validate: return validate_verdict(app->validate);
        case Tab::ProductionFiles: return production_verdict(app->production);
        case Tab::Reinstall: return run_verdict(app->reinstall);
        default: return run_verdict(app->provision);
      }
    };
    ASSERT_TRUE(verdict().has_value());
    EXPECT_TRUE(verdict()->pass);
    EXPECT_EQ(verdict()->chip_uid, "045a3c129e6180");
    const auto started = [&] {
      return scripted.provisions.size() + scripted.reinstalls.size() + scripted.validations.size() +
             scripted.productions.size();
    };
    const std::size_t before = started();

    select_tab(*app, Tab::NfcInfo);
    lift();
    place(c.second);
    frame();
    EXPECT_EQ(started(), before) << "nothing starts on a hidden tab";

    select_tab(*app, c.tab);
    // No frame has run since the tab was chosen, so select_tab itself has to drop the stale
    // result; leaving that to the next frame would show the first fob's verdict once more.
    EXPECT_FALSE(verdict().has_value()) << "not even the frame that draws the chosen tab shows it";
    frame();
    EXPECT_EQ(started(), before + 1) << "the tab starts on the fob that lies there";
    EXPECT_FALSE(verdict().has_value()) << "no verdict until the new fob's own";
    finish();
    ASSERT_TRUE(verdict().has_value());
    EXPECT_EQ(verdict()->chip_uid, c.second);
  }
  // The last case only validates, so the latest production is still the second one of the
  // ProductionFiles case.
  EXPECT_EQ(scripted.productions.back().chip_uid.hex(), "04eeeeeeeeeeee");
}

// Provision and Re-install keep a result each: choosing Re-install after a provision
// re-installs the fob (it does not show the provision's success), and going back to Provision
// shows the provision's result for the same fob.
TEST_F(CardTabsTest, ReinstallHasItsOwnRunBesideProvision) {
  app->container_folder = "/containers";
  app->certs_folder = "/certs";
  select_tab(*app, Tab::Provision);
  place();
  provision::ProvisionSummary provisioned;
  provisioned.success = true;
  // Set on the provisioning only. The re-install summary below leaves its own count alone, and its
  // rows must not show one.
  provisioned.apdu_count = 31;
  scripted.run->send(station::run_msg::Finished{provisioned});
  frame();

  // The fob is neither lifted nor placed again. Re-install has no result of its own yet, so it
  // starts at once; from here on scripted.run is the re-install worker's sender.
  select_tab(*app, Tab::Reinstall);
  frame();
  ASSERT_EQ(scripted.reinstalls.size(), 1u) << "Re-install acts on the fob lying there";
  EXPECT_TRUE(app->reinstall.running());
  EXPECT_EQ(reinstall_activity(app->reinstall, app->nfc), "Re-installing applet...");
  EXPECT_FALSE(run_verdict(app->reinstall).has_value());
  provision::ProvisionSummary reinstalled;
  reinstalled.success = true;
  reinstalled.fob_uid = "045a3c129e6180";
  reinstalled.journal_id = 7;
  scripted.run->send(station::run_msg::Finished{reinstalled});
  frame();
  ASSERT_TRUE(run_verdict(app->reinstall).has_value());
  EXPECT_EQ(run_verdict(app->reinstall)->title, "APPLET RE-INSTALLED");
  const auto& summary = std::get<run_state::Finished>(app->reinstall.state).summary;
  EXPECT_EQ(reinstall_rows(summary), (std::vector<GridRow>{{"Chip UID:", "045a3c129e6180", mono()},
                                                           {"Journal row:", "7", {}}}))
      << "no APDU count it did not make";

  // Provision's result was taken in this same placement, so it is still valid: the tab shows it
  // again and does not provision the fob a second time.
  select_tab(*app, Tab::Provision);
  frame();
  EXPECT_EQ(scripted.provisions.size(), 1u) << "the same fob, the same placement: its result stays";
  ASSERT_TRUE(run_verdict(app->provision).has_value());
  EXPECT_EQ(run_verdict(app->provision)->title, "PROVISIONING SUCCEEDED");
  EXPECT_EQ(provision_activity(app->provision, app->nfc), "") << "the verdict says what to do";
}

// The line over a tab with nothing of its own to show says what the reader holds.
TEST(ReaderPrompt, WaitingOnlyWhileTheReaderIsEmpty) {
  EXPECT_EQ(reader_prompt(nfc::WaitingForCard{}), "Waiting for key fob...");
  // Each of the other reader states must give some other line. The index printed on a failure
  // tells which alternative of the variant was wrong.
  for (const station::NfcState& state : std::vector<station::NfcState>{
           nfc::NoReader{}, nfc::ReadingCard{}, nfc::NfcError{"reader gone"}, nfc::KeyFob{fob()}, nfc::OtherCard{}}) {
    EXPECT_NE(reader_prompt(state), "Waiting for key fob...") << state.index();
  }
  EXPECT_EQ(reader_prompt(nfc::NfcError{"reader gone"}), "Reader error: reader gone");
}

}  // namespace
}  // namespace vx::app
