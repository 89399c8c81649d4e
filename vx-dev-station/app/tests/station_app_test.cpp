// The window's per-frame state logic, without a window: scripted NFC queues, the real card
// threads on the simulated PC/SC service, tab switching and the restored folders.
#include "core/station_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <system_error>
#include <thread>

#include <vfob/fob_setup.hpp>
#include <vfob/virtual_fob.hpp>
#include <vx/sim/sim_pcsc.hpp>

#include "scripted_station.hpp"
#include "vx/base/log.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "vx/fixtures/uids.hpp"
#include "vx/station/nfc_reader.hpp"

namespace vx::app {
namespace {

namespace nfc = station::nfc;
namespace nfc_msg = station::nfc_msg;
using namespace std::chrono_literals;

// The tests call update_frame themselves, so a frame happens exactly when a test wants one.
// Messages enter through channel senders, the frame drains them into the app's state, and
// RepaintSchedule tells how soon the next frame is wanted. StationAppTest feeds the NFC queue by
// hand, StationWakeTest adds held worker senders and counts calls of the waker, and
// StationAppCardThreadsTest lets real threads read simulated cards. Lifetimes matter throughout: a
// dropped sender closes its queue, and threads must be joined before the objects they use go away.
constexpr const char* kStationReader = "ACS ACR1281 1S Dual Reader PICC 0";

class StationAppTest : public ::testing::Test {
 protected:
  fixtures::TempDir dir{"vx-app"};
  std::shared_ptr<log::LogBuffer> log_buffer = std::make_shared<log::LogBuffer>();

  // The caller must keep the matching sender alive. Once it is gone the queue is closed and the
  // next frame reports the monitor as stopped, which is why tests hold a sender even when they
  // send nothing.
  StationOptions scripted(Receiver<station::NfcMessage> queue) {
    StationOptions options;
    options.nfc_link = NfcLink::from_queue(std::move(queue));
    options.settings_file = dir.path() / "settings.json";
    return options;
  }
};

// The chip UID is fixed, so two calls with the same reader give equal values and can serve as both
// message and expectation.
station::KeyFobInfo fob_on(std::string reader) {
  station::KeyFobInfo info;
  info.reader = std::move(reader);
  info.chip_uid = fixtures::chip_uid("045a3c129e6180");
  return info;
}

TEST_F(StationAppTest, NfcMessagesDriveTheStateAndAskForAnImmediateRepaint) {
  auto [sender, queue] = make_channel<station::NfcMessage>();
  StationApp app(log_buffer, scripted(std::move(queue)));
  RepaintSchedule repaint;
  EXPECT_EQ(app.nfc, station::NfcState{nfc::WaitingForCard{}});

  update_frame(app, repaint);
  EXPECT_EQ(repaint.take(), kIdleRepaint) << "an idle frame repaints every 100 ms";

  struct Step {
    station::NfcMessage message;
    station::NfcState expected;
  };
  // One app runs through all the rows, so each row starts from the state the row before it left,
  // and their order is part of the test.
  const Step steps[] = {
      {nfc_msg::CardArrived{}, nfc::ReadingCard{}},
      {nfc_msg::State{nfc::KeyFob{fob_on(kStationReader)}}, nfc::KeyFob{fob_on(kStationReader)}},
      {nfc_msg::CardRemoved{}, nfc::WaitingForCard{}},
      // A read that ended after its card was lifted still shows (no newer card arrived).
      {nfc_msg::State{nfc::OtherCard{{kStationReader, "04aa", "3b8f"}}}, nfc::OtherCard{{kStationReader, "04aa", "3b8f"}}},
      {nfc_msg::Error{"PC/SC service error: Service not available."},
       nfc::NfcError{"PC/SC service error: Service not available."}},
      {nfc_msg::State{nfc::NoReader{}}, nfc::NoReader{}},
  };
  for (const auto& step : steps) {
    sender.send(step.message);
    update_frame(app, repaint);
    EXPECT_EQ(app.nfc, step.expected);
    EXPECT_EQ(repaint.take(), 0ms);
  }

  // Several messages in one frame: all taken, the last one wins.
  sender.send(nfc_msg::CardArrived{});
  // Both messages wait before a single frame: the first alone would leave ReadingCard, the second
  // turns it into KeyFob.
  sender.send(nfc_msg::State{nfc::KeyFob{fob_on(kStationReader)}});
  update_frame(app, repaint);
  EXPECT_EQ(app.nfc, station::NfcState{nfc::KeyFob{fob_on(kStationReader)}});
}

TEST_F(StationAppTest, ClosedQueueIsReportedInEveryLaterFrame) {
  auto [sender, queue] = make_channel<station::NfcMessage>();
  StationApp app(log_buffer, scripted(std::move(queue)));
  RepaintSchedule repaint;
  sender.send(nfc_msg::State{nfc::KeyFob{fob_on(kStationReader)}});
  // Dropping the sender closes the queue behind the message already in it.
  sender.reset();

  update_frame(app, repaint);
  EXPECT_EQ(app.nfc, station::NfcState{nfc::NfcError{"NFC monitor stopped"}}) << "queued messages first, then closed";
  for (int frame = 0; frame < 3; ++frame) {
    // Overwritten by hand so the check proves that each frame reports the closed queue anew, and
    // not that the first report was left standing.
    app.nfc = nfc::WaitingForCard{};  // nothing may bring the station back
    update_frame(app, repaint);
    EXPECT_EQ(app.nfc, station::NfcState{nfc::NfcError{"NFC monitor stopped"}});
    EXPECT_EQ(repaint.take(), 0ms);
  }
}

TEST_F(StationAppTest, SwitchingTabsEmptiesTheLogPanel) {
  auto [sender, queue] = make_channel<station::NfcMessage>();
  StationApp app(log_buffer, scripted(std::move(queue)));
  // A single row as a marker: its presence or absence shows whether a tab change cleared the
  // buffer.
  log_buffer->push({"07:05:09Z", log::Level::Info, "vx_dev_station", "kept"});

  select_tab(app, Tab::NfcInfo);
  EXPECT_EQ(log_buffer->size(), 1u) << "the same tab again is no switch";
  select_tab(app, Tab::Provision);
  EXPECT_EQ(app.tab, Tab::Provision);
  EXPECT_EQ(log_buffer->size(), 0u);
}

TEST_F(StationAppTest, FoldersComeBackFromTheSettingsFileAndBrowseSavesThem) {
  // Written before the app is built, because the folders are read during construction.
  save_settings(dir.path() / "settings.json", Cfg{"/fobs/X", "/fobs", {}});
  auto [sender, queue] = make_channel<station::NfcMessage>();
  StationApp app(log_buffer, scripted(std::move(queue)));
  EXPECT_EQ(app.container_folder, "/fobs/X");
  EXPECT_EQ(app.certs_folder, "/fobs");

  app.container_folder = "/fobs/Y";
  // Saves both folders: the new container goes into the file together with the unchanged
  // certificates folder.
  remember_folders(app);
  EXPECT_EQ(load_settings(dir.path() / "settings.json"), (Cfg{"/fobs/Y", "/fobs", {}}));

  auto [other_sender, other_queue] = make_channel<station::NfcMessage>();
  // Without a file the folders start empty; it is not an error.
  std::filesystem::remove(dir.path() / "settings.json");
  StationApp fresh(log_buffer, scripted(std::move(other_queue)));
  EXPECT_EQ(fresh.container_folder, "");
  EXPECT_EQ(fresh.certs_folder, "");
}

TEST_F(StationAppTest, MonitorThatCannotStartShowsTheErrorThenStops) {
  std::vector<std::string> started;
  StationOptions options;
  options.settings_file = dir.path() / "settings.json";
  // Stands in for thread creation and throws the error std::thread itself gives when the system
  // has no thread to spare.
  options.nfc.start_thread = [&](const std::string& name, ThreadBody) -> std::thread {
    started.push_back(name);
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  StationApp app(log_buffer, std::move(options));
  EXPECT_EQ(started, std::vector<std::string>{"nfc-monitor"}) << "no dispatch without a monitor";

  // Read straight from the queue before any frame. A frame would take the error and the closed
  // queue together and leave only the later "stopped" state to see.
  const auto first = app.nfc_link.messages().try_recv();
  ASSERT_EQ(first.status, RecvStatus::Value);
  const auto* error = std::get_if<nfc_msg::Error>(&*first.value);
  ASSERT_NE(error, nullptr);
  // Only the beginning is compared, since the rest is the system's own wording.
  EXPECT_TRUE(error->text.starts_with("PC/SC service error: spawn monitor thread: ")) << error->text;

  RepaintSchedule repaint;
  update_frame(app, repaint);
  // The error has already been taken out above, so this frame finds just the closed queue.
  EXPECT_EQ(app.nfc, station::NfcState{nfc::NfcError{"NFC monitor stopped"}});
}

TEST_F(StationAppTest, DispatchThatCannotStartLeavesTheMonitorToBeJoined) {
  auto sim = std::make_shared<sim::SimPcsc>();
  StationOptions options;
  options.settings_file = dir.path() / "settings.json";
  options.nfc.backend = sim;
  options.nfc.start_thread = [](const std::string& name, ThreadBody body) -> std::thread {
    // Only the dispatch thread fails; the monitor starts for real, so there is a running thread to
    // clean up.
    if (name == "nfc-dispatch") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return start_named_thread(name, std::move(body));
  };
  {
    // The inner scope makes the app's destructor run inside the test, where it has to stop and
    // join the monitor.
    StationApp app(log_buffer, std::move(options));
    RepaintSchedule repaint;
    update_frame(app, repaint);
    EXPECT_EQ(app.nfc, station::NfcState{nfc::NfcError{"NFC monitor stopped"}});
  }  // joins "nfc-monitor"; a hang here fails the test by its timeout
}

// Every queue the window makes for another thread wakes it, and so does the server-driven
// flow's tracker: what a thread of its own sends calls the station's waker there, and the
// frame after it takes what came and asks for the next frame at once (the layout settles a
// frame later). The frames are the test's: no clock is involved.
class StationWakeTest : public StationAppTest {
 public:  // for the cases' lambdas
  // Atomic because the waker runs on whichever thread sends, while the test reads the count on its
  // own.
  std::atomic<int> wakes{0};
  // This member shares its name with the namespace alias. Both work side by side, because a name
  // before :: is looked up only among namespaces, types and templates.
  Sender<station::NfcMessage> nfc;
  SenderWorkers card{kStationReader};
  std::optional<Sender<JournalReadResult>> journal_read;
  // Unlike the other workers this one keeps the job's body and not a sender, so the test runs the
  // station's own reading code on a thread.
  std::optional<WorkerBody> preview_read;
  // Declared after the counter and the senders its callbacks write to, so it is destroyed before
  // them.
  std::unique_ptr<StationApp> app;
  RepaintSchedule repaint;

  // Run by the framework and again by the table test for each of its cases, so it must clear
  // everything the case before left behind.
  void SetUp() override {
    wakes = 0;
    // Old senders go first; one kept from the last case would make a worker look started when it
    // was not.
    card.reset(), journal_read.reset(), preview_read.reset();
    auto [nfc_sender, queue] = make_channel<station::NfcMessage>();
    nfc = std::move(nfc_sender);
    StationOptions options = scripted(std::move(queue));
    options.waker = [this] { wakes.fetch_add(1); };
    options.workers = card.workers();
    options.start_preview_read = [this](WorkerBody body) -> WorkerStart {
      preview_read = std::move(body);
      return {};
    };
    options.journal_reader = [this](JournalReadRequest, Sender<JournalReadResult> sender) -> WorkerStart {
      journal_read = std::move(sender);
      return {};
    };
    app = std::make_unique<StationApp>(log_buffer, std::move(options));
    // The folder does not exist, so a preview read has a predictable end: an error.
    app->container_folder = (dir.path() / "no-such-container").string();
    app->certs_folder = dir.path().string();
  }


  void frame() {
    (void)repaint.take();
    update_frame(*app, repaint);
  }
  // The tab is chosen before the fob arrives, so the frame that takes the fob finds a tab ready to
  // start its worker.
  void open_tab_with_fob(Tab tab) {
    select_tab(*app, tab);
    nfc.send(nfc_msg::State{nfc::KeyFob{fob_on(kStationReader)}});
    frame();
  }
  // The worker's last message from a thread of its own, which then ends (its sender with it).
  template <class Message>
  static std::thread finish(std::optional<Sender<Message>>& sender, Message last) {
    // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
    // returns a thread.
    EXPECT_TRUE(sender.has_value()) << "no worker was started";
    // The sender moves into the thread's lambda and is destroyed with it, which closes the queue.
    // That gives two wakes: one for the message and one for the end. With no worker started, a
    // default sender avoids reading an empty optional.
    return std::thread([s = sender ? std::move(*sender) : Sender<Message>(), last = std::move(last)]() mutable {
      s.send(std::move(last));
    });
  }
};

TEST_F(StationWakeTest, WhatAThreadSendsWakesTheWindowAndTheNextFrameTakesIt) {
  struct Case {
    const char* name;
    std::function<void(StationWakeTest&)> start;          // on the window's thread
    std::function<std::thread(StationWakeTest&)> finish;  // the other thread
    int wakes;  // a message and the sender's end; a tracker row
    std::function<bool(const StationApp&)> taken;
  };
  const auto failed_run = [](const StationApp& a) {
    // Shared by the provision and re-install cases, whose workers use the same message type; the
    // open tab decides which state is examined.
    const RunTab& tab_run = a.tab == Tab::Reinstall ? a.reinstall : a.provision;
    const auto* failed = std::get_if<run_state::Failed>(&tab_run.state);
    return failed && failed->text == "lost";
  };
  const Case cases[] = {
      {"provision", [](StationWakeTest& t) { t.open_tab_with_fob(Tab::Provision); },
       [](StationWakeTest& t) { return finish(t.card.run, station::RunMessage{station::run_msg::Failed{"lost"}}); }, 2,
       failed_run},
      {"re-install", [](StationWakeTest& t) { t.open_tab_with_fob(Tab::Reinstall); },
       [](StationWakeTest& t) { return finish(t.card.run, station::RunMessage{station::run_msg::Failed{"lost"}}); }, 2,
       failed_run},
      {"validate", [](StationWakeTest& t) { t.open_tab_with_fob(Tab::Validate); },
       [](StationWakeTest& t) {
         return finish(t.card.validate, station::ValidationMessage{station::validation_msg::Finished{validation_failure("lost")}});
       },
       2, [](const StationApp& a) { return a.validate.result() && a.validate.result()->error == "lost"; }},
      {"production (files)", [](StationWakeTest& t) { t.open_tab_with_fob(Tab::ProductionFiles); },
       [](StationWakeTest& t) {
         return finish(t.card.production,
                       station::ProductionMessage{station::production_msg::Finished{production_failure("lost")}});
       },
       2, [](const StationApp& a) { return a.production.result() && a.production.result()->error == "lost"; }},
      {"connect step",
       [](StationWakeTest& t) {
         select_tab(*t.app, Tab::ProductionUlvo);
         t.app->ulvo.config_path = "ulvo-config.toml";
         // The text is set in one go and reported as a single edit, so one step starts and its
         // refusal does not find a changed passphrase to retry with.
         t.app->ulvo.passphrase.text() = "typed";
         ulvo_passphrase_edited(*t.app);
       },
       [](StationWakeTest& t) {
         ulvo_flow::ConnectOutcome refused;
         refused.error = "refused";
         return finish(t.card.connect, std::move(refused));
       },
       2,
       [](const StationApp& a) {
         const auto* state = std::get_if<ulvo_state::NotConnected>(&a.ulvo.server);
         return state && state->error == "refused";
       }},
      {"container preview", [](StationWakeTest& t) { refresh_container_preview(*t.app); },
       [](StationWakeTest& t) {
         EXPECT_TRUE(t.preview_read.has_value()) << "no read was started";
         // std::exchange empties the member, so the thread owns the body alone and whatever it
         // captured is released when the thread ends.
         return std::thread([body = std::exchange(t.preview_read, std::nullopt)]() mutable {
           if (body) (*body)();
         });
       },
       2, [](const StationApp& a) { return !a.preview_read && std::holds_alternative<preview::Error>(a.preview); }},
      {"journal read",
       [](StationWakeTest& t) {
         // No fob is needed here: showing the tab and drawing a frame is enough to have the read
         // started.
         select_tab(*t.app, Tab::Journal);
         t.frame();
       },
       [](StationWakeTest& t) {
         return finish(t.journal_read, JournalReadResult{1, std::unexpected(std::string("unreadable"))});
       },
       2, [](const StationApp& a) { return a.journal.error() == "unreadable"; }},
      {"server-driven flow's tracker", [](StationWakeTest&) {},
       [](StationWakeTest& t) { return std::thread([tracker = t.app->ulvo.tracker] { tracker->begin("Request container"); }); },
       1, [](const StationApp& a) { return a.ulvo.tracker->snapshot().size() == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.start(*this);
    // Settles whatever the start left pending, so the immediate repaint checked later comes from
    // the other thread's message.
    frame();
    // Counted from here, so wakes during setup and start do not matter.
    const int before = wakes.load();
    // Joining first guarantees that the message and the sender's end have both arrived before the
    // count is read and the frame is drawn.
    c.finish(*this).join();
    EXPECT_EQ(wakes.load() - before, c.wakes);
    frame();
    EXPECT_TRUE(c.taken(*app));
    EXPECT_EQ(repaint.take(), 0ms) << "a woken window draws the next frame at once";
    frame();
    // Any positive delay will do, because the resting interval depends on what the open tab is
    // still doing.
    EXPECT_GT(repaint.take(), 0ms) << "and then rests again";
  }
}

TEST_F(StationWakeTest, AWindowThatIsNotWokenRepaintsOnlyOnItsSchedule) {
  open_tab_with_fob(Tab::Validate);
  ASSERT_TRUE(card.validate.has_value());
  // A second frame is needed: the one before it took the fob's message, while this one has only
  // the running worker to schedule for.
  frame();
  EXPECT_EQ(wakes.load(), 0) << "the test's own NFC queue has no waker, and the worker sent nothing";
  EXPECT_EQ(repaint.take(), kWorkerRepaint) << "the running spinner's frames";
}

// The real card threads on the simulated service: fobs placed and lifted reach the NFC state.
class StationAppCardThreadsTest : public StationAppTest {
 protected:
  std::shared_ptr<sim::SimPcsc> sim = std::make_shared<sim::SimPcsc>();
  // Guards the list of threads, which the reader task extends from the station's side while the
  // destructor walks it.
  std::mutex readers_mutex;
  std::vector<std::thread> readers;

  // Each thread must be joined, since destroying a joinable std::thread ends the program. The app
  // is local to the test body and already gone, so no new reader can be added. Holding the lock
  // while joining cannot deadlock, because the readers' own code does not take it.
  ~StationAppCardThreadsTest() override {
    std::lock_guard lock(readers_mutex);
    for (auto& reader : readers) reader.join();
  }

  StationOptions live() {
    StationOptions options;
    options.settings_file = dir.path() / "settings.json";
    options.nfc.backend = sim;
    // Each read gets a thread of its own, so the caller returns at once and can go on following
    // the card. The thread uses the fixture's service, which stays valid because the destructor
    // waits for it.
    options.nfc.reader_task = [this](std::string reader, station::CardTicket ticket,
                                     Sender<station::NfcMessage> messages) {
      std::lock_guard lock(readers_mutex);
      readers.emplace_back([this, reader = std::move(reader), ticket = std::move(ticket), messages = std::move(messages)] {
        station::IdentifyOptions identify;
        identify.backend = sim;
        station::nfc_info_read(reader, ticket, messages, identify);
      });
    };
    return options;
  }

  // Frames until `done` holds, at most a few seconds of real time.
  template <class Predicate>
  bool frames_until(StationApp& app, Predicate done) {
    RepaintSchedule repaint;
    // 2000 rounds with a 5 ms sleep each give up after roughly ten seconds; a state that is
    // reached returns at once.
    for (int frame = 0; frame < 2000; ++frame) {
      update_frame(app, repaint);
      if (done(app.nfc)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// The NFC queue wakes the window: a frame drawn only after each wake follows a fob from
// the reader's empty state to its identification and back (a hang here fails by the test's
// timeout; nothing is timed).
TEST_F(StationAppCardThreadsTest, TheCardThreadsWakeTheWindowForEveryMessage) {
  // Declared before the app, whose threads call the waker by reference: locals are destroyed in
  // reverse order, so the app goes first.
  std::mutex mutex;
  std::condition_variable woken_cv;
  int wakes = 0;
  StationOptions options = live();
  options.waker = [&] {
    std::lock_guard lock(mutex);
    ++wakes;
    woken_cv.notify_all();
  };
  StationApp app(log_buffer, std::move(options));
  RepaintSchedule repaint;
  int seen = 0;
  const auto frames_after_wakes_until = [&](auto done) {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        // Comparing counts instead of waiting for a bare signal means a wake that came before the
        // wait is not lost.
        woken_cv.wait(lock, [&] { return wakes > seen; });
        // Several wakes may be answered by one frame: with seen at 3 and wakes at 5, one frame
        // drains everything sent so far and seen becomes 5.
        seen = wakes;
      }
      // Drawn after the lock is released, so a card thread that sends meanwhile is not held up in
      // the waker.
      update_frame(app, repaint);
      if (done(app.nfc)) return;
    }
  };
  frames_after_wakes_until([](const auto& state) { return std::holds_alternative<nfc::NoReader>(state); });
  sim->add_reader(kStationReader);
  sim->insert_card(kStationReader, vfob::make_fob(vfob::FobSetup::kDefault));
  // States in between, such as ReadingCard, do not end the loop; it goes back to waiting for the
  // next wake.
  frames_after_wakes_until([](const auto& state) { return std::holds_alternative<nfc::KeyFob>(state); });
  sim->remove_card(kStationReader);
  frames_after_wakes_until([](const auto& state) { return std::holds_alternative<nfc::WaitingForCard>(state); });
}

TEST_F(StationAppCardThreadsTest, PlacedFobIsIdentifiedAndLiftingItWaitsAgain) {
  StationApp app(log_buffer, live());
  // Reaching NoReader first shows that the threads are running before a reader is plugged in.
  EXPECT_TRUE(frames_until(app, [](const auto& state) { return std::holds_alternative<nfc::NoReader>(state); }));

  sim->add_reader(kStationReader);
  sim->insert_card(kStationReader, vfob::make_fob(vfob::FobSetup::kDefault));
  ASSERT_TRUE(frames_until(app, [](const auto& state) { return std::holds_alternative<nfc::KeyFob>(state); }));
  // A reference into the app's state: the next frame may replace the whole variant, so it must not
  // be used after the fob is lifted below.
  const auto& info = std::get<nfc::KeyFob>(app.nfc).info;
  EXPECT_EQ(info.reader, kStationReader);
  EXPECT_TRUE(info.scp03_status.starts_with("Authenticated")) << info.scp03_status;

  sim->remove_card(kStationReader);
  EXPECT_TRUE(frames_until(app, [](const auto& state) { return std::holds_alternative<nfc::WaitingForCard>(state); }));

  // A card that is present but not a key fob must end as OtherCard, from the same reader that has
  // just identified a fob.
  sim->insert_card(kStationReader, vfob::make_fob(vfob::FobSetup::kPaymentCard));
  EXPECT_TRUE(frames_until(app, [](const auto& state) { return std::holds_alternative<nfc::OtherCard>(state); }));
}

}  // namespace
}  // namespace vx::app
