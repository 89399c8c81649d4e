// The command line on several readers of the simulated PC/SC service: a loop bound to its
// reader, a station of two readers working at once from one folder of containers, a fob left
// on one reader while the other goes on, a reader unplugged, every PICC reader attached now
// or later, the status board, and the station's name in the journal.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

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
#include "shared_text.hpp"
#include "vx/base/hex.hpp"
#include "vx/base/host_name.hpp"
#include "vx/cli/cli.hpp"
#include "vx/journal/journal.hpp"

namespace vx::cli {
namespace {

using namespace std::chrono_literals;
using testing::SharedText;

constexpr const char* kLinePicc0 = "Sim Line Reader PICC 0";
constexpr const char* kLinePicc1 = "Sim Line Reader PICC 1";
constexpr const char* kLineSam = "Sim Line Reader SAM 0";
// Long enough for any run here; a station that never gets there fails the test, not hangs it.
constexpr auto kLinePatience = 60s;

// Two fobs that must be in the middle of their operations at the same time: each one's
// `at`-th command waits (in real time) until the other's has come too.
class Meeting {
 public:
  void arrive() {
    std::unique_lock lock(mutex_);
    if (++arrived_ == 2) {
      met_ = true;
      met_cv_.notify_all();
      return;
    }
    met_cv_.wait_for(lock, 20s, [&] { return met_; });
  }
  bool met() const {
    const std::lock_guard lock(mutex_);
    return met_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable met_cv_;
  int arrived_ = 0;
  bool met_ = false;
};

class MeetingCard final : public vfob::Card {
 public:
  MeetingCard(std::shared_ptr<vfob::VirtualFob> fob, Meeting& meeting, int at) : fob_(std::move(fob)), meeting_(meeting), at_(at) {}
  std::vector<std::uint8_t> atr() const override { return fob_->atr(); }
  void power_on() override { fob_->power_on(); }
  void power_off() override { fob_->power_off(); }
  void reset() override { fob_->reset(); }
  std::vector<std::uint8_t> transmit(std::span<const std::uint8_t> command) override {
    if (++commands_ == at_) meeting_.arrive();
    return fob_->transmit(command);
  }

 private:
  std::shared_ptr<vfob::VirtualFob> fob_;
  Meeting& meeting_;
  const int at_;
  std::atomic<int> commands_{0};
};

class CliReaders : public testing::SuitePki<CliReaders> {
 public:
  static constexpr const char* kFolderName = "vx-cli-readers";

 protected:

  void SetUp() override {
    deps.backend = sim;
    work = dir_->path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(work);
  }

  // A folder of `count` containers named by their SPID alone: every fob asks the pool for the
  // first unused one, so readers working at once contend for the same one.
  std::string containers(std::size_t count) {
    const auto parent = work / "containers";
    std::filesystem::create_directories(parent);
    for (std::size_t i = 1; i <= count; ++i) {
      auto made = fixtures::make_container_folder(*pki_, parent, fixtures::fesn_for_index(i), fixtures::spid_for_index(i));
      EXPECT_TRUE(made.has_value()) << made.error();
      std::filesystem::rename(made->folder, parent / made->spid);
    }
    return parent.string();
  }
  std::string journal() const { return (work / "journal.sqlite").string(); }
  std::vector<std::string> production(std::vector<std::string> more, std::size_t containers_count) {
    std::vector<std::string> args{"production", "--json", "--loop", "--attempts", "1", "--certs",
                                  pki_->certs_dir.string(), "--containers", containers(containers_count), "--journal",
                                  journal()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  static std::shared_ptr<vfob::VirtualFob> fob(std::uint8_t n) {
    vfob::FobConfig config;
    config.uid = {0x04, 0xc1, 0x1e, 0x00, 0x00, 0x00, n};
    return vfob::make_fob(vfob::FobSetup::kDefault, std::move(config));
  }

  // Runs the command line on a thread of its own while `drive` acts on the readers (waiting
  // on the output with results()); past kLinePatience the station is stopped and the test fails.
  int run_while(const std::vector<std::string>& args, const std::function<void()>& drive = [] {},
                std::size_t columns = 0) {
    CliEnvironment env{deps, stop, 1000ms, false};
    env.status_columns = columns;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    int status = -1;
    std::thread station([&] {
      const int result = run_cli(args, out.stream(), err.stream(), env);
      const std::lock_guard lock(mutex);
      status = result;
      done = true;
      ended.notify_all();
    });
    drive();
    {
      std::unique_lock lock(mutex);
      if (!ended.wait_for(lock, kLinePatience, [&] { return done; })) {
        ADD_FAILURE() << "the station did not end by itself: " << err.text();
        stop = true;
      }
    }
    station.join();
    EXPECT_EQ(sim->unreleased_contexts(), 0u) << "every PC/SC context is released";
    EXPECT_EQ(sim->undisconnected_cards(), 0u) << "every card handle is disconnected";
    return status;
  }

  // Waits until `count` result lines are out; false (and the station stopped) when they are not.
  bool results(std::size_t count) {
    const bool came = out.wait_until(
        [count](const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count; },
        kLinePatience);
    if (!came) stop = true;
    EXPECT_TRUE(came) << count << " results expected: " << out.text() << err.text();
    return came;
  }

  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> lines;
    std::istringstream text(out.text());
    for (std::string line; std::getline(text, line);) {
      lines.push_back(nlohmann::json::parse(line, nullptr, false));
      EXPECT_FALSE(lines.back().is_discarded()) << line;
    }
    return lines;
  }

  // Every record succeeded, on a container of its own, and what the fob reads back is its own.
  void expect_passed_on_containers_of_their_own(const std::vector<nlohmann::json>& lines) {
    std::set<std::string> containers, spids;
    for (const auto& line : lines) {
      EXPECT_EQ(line["success"], true) << line;
      containers.insert(line.value("container", ""));
      spids.insert(line.value("spid", ""));
    }
    EXPECT_EQ(containers.size(), lines.size()) << out.text();
    EXPECT_EQ(spids.size(), lines.size()) << out.text();
  }

  std::shared_ptr<sim::SimPcsc> sim = std::make_shared<sim::SimPcsc>();
  station::FlowDeps deps;
  std::atomic<bool> stop{false};
  std::filesystem::path work;
  SharedText out;
  SharedText err;
};

// A card lying on another reader neither holds the loop nor counts as its fob.
TEST_F(CliReaders, ALoopBoundToItsReaderSeesOnlyItsFobs) {
  sim->add_reader(kLinePicc0);
  sim->add_reader(kLinePicc1);
  sim->insert_card(kLinePicc0, fob(1));
  const auto own = fob(2);
  sim->insert_card(kLinePicc1, own);
  EXPECT_EQ(run_while({"identify", "--json", "--loop", "--count", "1", "--reader", kLinePicc1}), kExitSuccess)
      << err.text();
  const auto lines = records();
  ASSERT_EQ(lines.size(), 1u) << out.text();
  EXPECT_EQ(lines[0]["reader"], kLinePicc1);
  EXPECT_EQ(lines[0]["uid"], hex::encode(own->uid()));
  EXPECT_EQ(err.text().find("another reader"), std::string::npos) << err.text();
}

// Two fobs laid at once are worked on at once: each has to reach the middle of its run
// while the other is there too, and they end with a container each, one journal between them.
TEST_F(CliReaders, TwoReadersWorkAtOnceWithAContainerEach) {
  sim->add_reader(kLinePicc0);
  sim->add_reader(kLinePicc1);
  Meeting meeting;
  sim->insert_card(kLinePicc0, std::make_shared<MeetingCard>(fob(1), meeting, 20));
  sim->insert_card(kLinePicc1, std::make_shared<MeetingCard>(fob(2), meeting, 20));
  const int status = run_while(production({"--count", "2", "--reader", kLinePicc0, "--reader", kLinePicc1}, 4));
  EXPECT_EQ(status, kExitSuccess) << out.text() << err.text();
  EXPECT_TRUE(meeting.met()) << "the two fobs were not worked on at the same time";
  const auto lines = records();
  ASSERT_EQ(lines.size(), 2u) << out.text();
  expect_passed_on_containers_of_their_own(lines);
  EXPECT_NE(lines[0]["reader"], lines[1]["reader"]);
  // Progress comes line by line off a terminal, each line naming its reader.
  const std::string progress = err.text();
  for (const char* reader : {kLinePicc0, kLinePicc1}) {
    EXPECT_NE(progress.find("[" + std::string(reader) + "] [production] Identify: started\n"), std::string::npos)
        << progress;
  }
  EXPECT_EQ(progress.find("\n[production]"), std::string::npos) << "a progress line without its reader: " << progress;

  auto opened = journal::Journal::open_read_only(journal());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const auto operations = opened->list({});
  ASSERT_TRUE(operations.has_value()) << operations.error();
  EXPECT_EQ(operations->size(), 2u);
}

// The first reader's fob is never lifted; the second reader goes on with fob after fob.
TEST_F(CliReaders, AFobLeftOnOneReaderDoesNotHoldUpTheOther) {
  sim->add_reader(kLinePicc0);
  sim->add_reader(kLinePicc1);
  sim->insert_card(kLinePicc0, fob(1));
  sim->insert_card(kLinePicc1, fob(2));
  const int status = run_while(production({"--count", "4", "--reader", kLinePicc0, "--reader", kLinePicc1}, 6), [&] {
    for (std::uint8_t next = 3; next <= 4; ++next) {
      if (!results(next - 1)) return;
      sim->remove_card(kLinePicc1);
      sim->insert_card(kLinePicc1, fob(next));
    }
  });
  EXPECT_EQ(status, kExitSuccess) << out.text() << err.text();
  EXPECT_TRUE(sim->has_card(kLinePicc0));
  const auto lines = records();
  ASSERT_EQ(lines.size(), 4u) << out.text();
  expect_passed_on_containers_of_their_own(lines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& line) { return line["reader"] == kLinePicc1; }), 3);
}

// Unplugging one reader stops its worker alone, with one line saying what to do.
TEST_F(CliReaders, AReaderUnpluggedStopsOnlyItsWorker) {
  sim->add_reader(kLinePicc0);
  sim->add_reader(kLinePicc1);
  sim->insert_card(kLinePicc0, fob(1));
  sim->insert_card(kLinePicc1, fob(2));
  const std::string gone = std::string("reader \"") + kLinePicc0 + "\" is gone: its worker stopped";
  const int status = run_while(production({"--count", "3", "--reader", kLinePicc0, "--reader", kLinePicc1}, 5), [&] {
    if (!results(2)) return;
    sim->remove_reader(kLinePicc0);
    if (!err.wait_until([&](const std::string& text) { return text.find(gone) != std::string::npos; }, kLinePatience)) {
      ADD_FAILURE() << "the unplugged reader was not said: " << err.text();
      stop = true;
      return;
    }
    sim->remove_card(kLinePicc1);
    sim->insert_card(kLinePicc1, fob(3));
  });
  EXPECT_EQ(status, kExitFailure) << "a reader lost is no clean run";
  const auto lines = records();
  ASSERT_EQ(lines.size(), 3u) << out.text() << err.text();
  expect_passed_on_containers_of_their_own(lines);
  EXPECT_EQ(lines[2]["reader"], kLinePicc1);
  EXPECT_EQ(testing::lines_with(err.text(), gone), 1u) << err.text();
  EXPECT_NE(err.text().find("plug it back in"), std::string::npos);
}

// Every PICC reader: the SAM slot's card is never touched, a reader plugged in later gets a
// worker of its own.
TEST_F(CliReaders, EveryPiccReaderAttachedNowOrLater) {
  sim->add_reader(kLineSam);
  sim->add_reader(kLinePicc0);
  sim->insert_card(kLineSam, fob(9));
  sim->insert_card(kLinePicc0, fob(1));
  const int status = run_while(production({"--count", "2", "--readers", "picc"}, 3), [&] {
    if (!results(1)) return;
    sim->add_reader(kLinePicc1);
    sim->insert_card(kLinePicc1, fob(2));
  });
  EXPECT_EQ(status, kExitSuccess) << out.text() << err.text();
  const auto lines = records();
  ASSERT_EQ(lines.size(), 2u) << out.text();
  expect_passed_on_containers_of_their_own(lines);
  EXPECT_EQ(lines[0]["reader"], kLinePicc0);
  EXPECT_EQ(lines[1]["reader"], kLinePicc1);
  EXPECT_EQ(err.text().find(kLineSam), std::string::npos) << err.text();
}

// On a terminal each reader has one status line, drawn again in place; no progress lines.
TEST_F(CliReaders, OnATerminalEachReaderHasItsStatusLine) {
  sim->add_reader(kLinePicc0);
  sim->add_reader(kLinePicc1);
  const auto first = fob(1);
  const auto second = fob(2);
  sim->insert_card(kLinePicc0, first);
  sim->insert_card(kLinePicc1, second);
  const int status = run_while(production({"--count", "2", "--reader", kLinePicc0, "--reader", kLinePicc1}, 3), [] {}, 120);
  EXPECT_EQ(status, kExitSuccess) << out.text() << err.text();
  ASSERT_EQ(records().size(), 2u);
  const std::string screen = err.text();
  EXPECT_EQ(screen.find("[production]"), std::string::npos) << screen;
  for (const auto& [reader, card] : {std::pair{kLinePicc0, first}, std::pair{kLinePicc1, second}}) {
    const std::string uid = hex::encode(card->uid());
    EXPECT_NE(screen.find(std::string(reader) + "  fob " + uid + "  "), std::string::npos) << screen;
    EXPECT_NE(screen.find("last: PASS " + uid + "\n"), std::string::npos) << screen;
  }
  EXPECT_NE(screen.find("\x1b[2F\x1b[J"), std::string::npos) << "the board is redrawn in place";
}

// Every journal row names the station: the one given, else the host name.
TEST_F(CliReaders, TheStationIdNamesEveryJournalRow) {
  sim->add_reader(kLinePicc0);
  sim->insert_card(kLinePicc0, fob(1));
  struct Case {
    std::vector<std::string> extra;
    std::string station;
  };
  const Case cases[] = {{{"--station-id", "line 4 / seat 2"}, "line 4 / seat 2"}, {{}, host_name()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.station);
    std::filesystem::remove(journal());
    std::vector<std::string> args{"validate", "--json", "--journal", journal()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    (void)run_while(args);
    auto opened = journal::Journal::open_read_only(journal());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const auto operations = opened->list({});
    ASSERT_TRUE(operations.has_value()) << operations.error();
    ASSERT_EQ(operations->size(), 1u);
    EXPECT_EQ(operations->front().station_id, c.station);
  }
}

}  // namespace
}  // namespace vx::cli
