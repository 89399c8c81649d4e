// The Journal tab's state with a scripted reader: which reads are started and when (the tab
// chosen, the period changed, a fob finished, a row clicked, one at a time, and on the
// station's clock the looks at whether the journal changed while the tab is shown), what a
// read of a journal written by the journal's own writer puts in the tab, which results are
// dropped as stale, and the filter over the newest operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "scripted_station.hpp"
#include "journal_fixture.hpp"
#include "vx/fixtures/uids.hpp"
#include "vx/journal/period.hpp"
#include "vx/journal/stats.hpp"
#include "vx/journal/stats_format.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::app {
namespace {

namespace nfc = station::nfc;
using namespace std::chrono_literals;

// Used both for the scripted card workers and for the fob that place_fob reports, so the two speak
// of the same reader.
constexpr const char* kVirtualReader = "Virtual PICC 0";
// Noon lies four hours after the first operation in the journal. An eight-hour shift that ends
// here starts at 04:00, which puts the fobs into its fifth hour.
constexpr const char* kNow = "2024-05-01T12:00:00Z";

// A reader that keeps each request and its sender; serve() answers one with the real read.
struct ScriptedReader {
  // Entry i here and entry i in senders belong to the same read, so the two lists have to grow and
  // be cleared together.
  std::vector<JournalReadRequest> requests;
  std::vector<Sender<JournalReadResult>> senders;
  // While this is set a start fails with this text and no request is recorded.
  std::optional<std::string> refuse;

  // The function refers back to this object, so the requests arrive here wherever the station
  // keeps it.
  JournalReader reader() {
    return [this](JournalReadRequest request, Sender<JournalReadResult> sender) -> WorkerStart {
      if (refuse) return std::unexpected(*refuse);
      requests.push_back(std::move(request));
      senders.push_back(std::move(sender));
      return {};
    };
  }
  // The journal is read now, on the test's thread, and not when the request was made. The result
  // waits in the channel until the next frame, and an index without a request throws.
  void serve(std::size_t index) { senders.at(index).send(read_journal(requests.at(index))); }
};


// The text must be a valid UTC time, since the result is used without a check.
journal::TimePoint at(const char* iso) { return *journal::parse_utc(iso); }

// From 08:00 UTC, ten minutes apart: 04a1 passes, 04a2 passes after a failed first attempt,
// 04a1 is validated (no fob made), 04a3 fails at validation and 04a4 fails there too with
// another error; 04a3's failure carries its audit record.
void fill_journal(const std::filesystem::path& file) {
  // A clock moved by hand makes start times and durations exact, so the figures can be compared as
  // text.
  journal::testing::TestClock clock;
  auto opened = journal::testing::open_journal(file, {.station_id = "line-1", .clock = clock.source()});
  // The clock moves on by the operation's duration and then by the rest of ten minutes, so starts
  // stay evenly spaced whatever the duration. The second operation, for example, starts at
  // 08:10:00 and ends at 08:10:09. A duration must not exceed ten minutes.
  const auto record = [&](journal::Flow flow, const char* uid, journal::OperationEnd end, std::chrono::milliseconds took) {
    journal::OperationStart start = journal::testing::provision_start(uid, std::string("/srv/containers/box-") + uid);
    start.flow = flow;
    const auto id = opened.begin(start);
    ASSERT_TRUE(id) << id.error();
    clock.advance(took);
    ASSERT_TRUE(opened.finish(*id, end));
    clock.advance(10min - took);
  };
  record(journal::Flow::Production, "04a1", {.result = journal::Result::Success, .fesn = "F-0001"}, 3s);
  // A success that still names a failed stage is a fob that needed another attempt. It counts for
  // the yield but not for the first-pass yield.
  record(journal::Flow::Production, "04a2", {.result = journal::Result::Success, .failed_at = "scp03"}, 9s);
  record(journal::Flow::Validate, "04a1", {.result = journal::Result::Success}, 1s);
  record(journal::Flow::Production, "04a3",
         {.result = journal::Result::Failed,
          .failed_at = "validation",
          .error = "SPID differs (attempt 3/3)",
          .spid = "5a11",
          .audit_json = R"({"apdus":[{"c":"80ca9f7f00","r":"6a88"}]})"},
         12s);
  record(journal::Flow::Production, "04a4",
         {.result = journal::Result::Failed, .failed_at = "validation", .error = "signature does not verify"}, 20s);
}

class JournalTabTest : public ScriptedStationTest {
 protected:
  journal::testing::JournalFolder folder;
  ScriptedReader reads;
  SenderWorkers card{kVirtualReader};

  void SetUp() override {
    fill_journal(folder.file);
    auto [sender, queue] = make_channel<station::NfcMessage>();
    nfc_sender = std::move(sender);
    StationOptions options;
    options.nfc_link = NfcLink::from_queue(std::move(queue));
    options.settings_file = dir.path() / "settings.json";
    options.workers = card.workers();
    options.journal_reader = reads.reader();
    app = std::make_unique<StationApp>(std::make_shared<log::LogBuffer>(), std::move(options));
    // Points the station at the journal of this test's own folder.
    app->journal_setting = folder.file.string();
    // A fixed time makes the period of every read predictable. Tests that need time to pass put in
    // a clock of their own.
    app->flow.clock = [] { return at(kNow); };
    app->container_folder = app->certs_folder = dir.path().string();
  }

  // The tests count the reads after a frame has run, so choosing the tab and drawing it once
  // belong together.
  void open_tab() {
    select_tab(*app, Tab::Journal);
    frame();
  }
  // Answers read `index` with the real read and takes it in.
  void serve(std::size_t index) {
    reads.serve(index);
    frame();
  }
  // The message waits in the NFC channel until the frame takes it in. A test has to choose the tab
  // first, because that decides which kind of worker the fob starts.
  void place_fob() {
    station::KeyFobInfo info;
    info.reader = kVirtualReader;
    info.chip_uid = fixtures::chip_uid("04a5");
    info.card_uid = fixtures::card_uid("04a5");
    nfc_sender.send(station::nfc_msg::State{nfc::KeyFob{info}});
    frame();
  }
  // Needs figures in the tab, so callers assert them first. An unknown label is reported as a
  // failure and gives an empty text, which lets the test run on.
  [[nodiscard]] std::string summary_value(std::string_view label) const {
    for (const auto& row : app->journal.figures()->summary) {
      if (row.label == label) return row.value;
    }
    ADD_FAILURE() << "no summary row " << label;
    return {};
  }
};

TEST_F(JournalTabTest, ChoosingTheTabStartsOneFiguresReadOfTheStationsJournal) {
  frame();
  EXPECT_TRUE(reads.requests.empty()) << "nothing is read while another tab is shown";
  open_tab();
  ASSERT_EQ(reads.requests.size(), 1u);
  const auto& request = reads.requests[0];
  EXPECT_EQ(request.journal, folder.file);
  const auto* figures = std::get_if<journal_read::Figures>(&request.what);
  ASSERT_NE(figures, nullptr);
  EXPECT_EQ(figures->period.since, at("2024-05-01T04:00:00Z"));  // this shift: the last 8 hours
  EXPECT_EQ(figures->period.until, at(kNow));
  EXPECT_EQ(figures->latest, kLatestOperations);
  EXPECT_TRUE(app->journal.reading());
  // A further frame with the read still unanswered must not queue the same read again.
  frame();
  EXPECT_EQ(reads.requests.size(), 1u) << "no second read while the first runs";
}

TEST_F(JournalTabTest, TheReadsFiguresLandInTheTab) {
  open_tab();
  serve(0);
  const JournalTab& tab = app->journal;
  ASSERT_TRUE(tab.figures()) << tab.error();
  EXPECT_FALSE(tab.reading());
  // The journal holds five operations, but the validation made no fob and is not counted.
  EXPECT_EQ(summary_value("Fobs tried:"), "4");
  EXPECT_EQ(summary_value("Passed:"), "2");
  EXPECT_EQ(summary_value("Failed:"), "2");
  // Two of four passed. For the first-pass yield below only the first 04a1 run counts, as 04a2
  // needed a second attempt: one of four.
  EXPECT_EQ(summary_value("Yield:"), "50.0 %");
  EXPECT_EQ(summary_value("First-pass yield:"), "25.0 %");
  EXPECT_EQ(summary_value("Fobs per hour:"), "0.50");  // 4 fobs over the shift's 8 hours
  // The four durations are 3, 9, 12 and 20 seconds. The median is the lower of the two middle
  // values, not their mean of 10.5, and the 95th percentile is the longest one.
  EXPECT_EQ(summary_value("Median time per fob:"), "9.0 s");
  EXPECT_EQ(summary_value("95th percentile time:"), "20.0 s");

  // Every hour of the shift, 04:00 to 11:00 UTC; all four fobs in the 08:00 one.
  const auto& hours = tab.figures()->hours;
  ASSERT_EQ(hours.size(), 8u);
  for (std::size_t i = 0; i < hours.size(); ++i) {
    SCOPED_TRACE(i);
    // Labels are in local time, so the expected one is made by the same function and the test
    // holds in any time zone.
    EXPECT_EQ(hours[i].label, journal::local_time(at("2024-05-01T04:00:00Z") + std::chrono::hours(i)).label);
    // Index 4 is 04:00 plus four hours. The last fob started at 08:40, so none falls into the next
    // hour.
    EXPECT_EQ(hours[i].passed, i == 4 ? 2u : 0u);
    EXPECT_EQ(hours[i].failed, i == 4 ? 2u : 0u);
  }
  EXPECT_EQ(tab.figures()->busiest_hour, 4u);

  // The scp03 failure of 04a2 makes no stage here, because that operation passed in the end.
  ASSERT_EQ(tab.figures()->stages.size(), 1u);
  EXPECT_EQ(tab.figures()->stages[0].stage, "validation");
  EXPECT_EQ(tab.figures()->stages[0].operations, 2u);
  // The two failures carry different errors, once each. With such a tie the test asks only that
  // one of them is named.
  EXPECT_FALSE(tab.figures()->stages[0].top_error.empty());
  EXPECT_FALSE(tab.figures()->time_histogram.empty());

  // The newest first, the validation among them; the filter keeps all of them.
  const auto& latest = tab.figures()->latest;
  // From the newest down the rows are 04a4, 04a3, the validation of 04a1, 04a2 and the first 04a1.
  // The indexes below follow that order.
  ASSERT_EQ(latest.size(), 5u);
  EXPECT_EQ(latest[0].uid, "04a4");
  EXPECT_EQ(latest[0].result, "failed");
  EXPECT_EQ(latest[0].failed_at, "validation");
  EXPECT_EQ(latest[0].duration, "20.0 s");
  EXPECT_TRUE(latest[0].failed);
  EXPECT_EQ(latest[2].flow, "validate");
  EXPECT_EQ(latest[4].fesn, "F-0001");
  // The source is the last part of the container path, here of /srv/containers/box-04a1.
  EXPECT_EQ(latest[4].source, "box-04a1");
  EXPECT_FALSE(latest[4].failed);
  EXPECT_EQ(tab.shown()->rows.size(), 5u);
}

// The command line's `journal stats` and the tab read the same journal alike: the same
// counts, the same yields (to the tab's one decimal) and the same failing stages.
TEST_F(JournalTabTest, TheCommandLinesFiguresAgreeWithTheTab) {
  open_tab();
  serve(0);
  ASSERT_TRUE(app->journal.figures()) << app->journal.error();
  const JournalFigures& figures = *app->journal.figures();
  // Takes the period from the tab's own figures, so both sides count the same span of time.
  const auto stats = journal::line_stats(folder.file, figures.period);
  ASSERT_TRUE(stats) << stats.error();
  const auto text = journal::format_line_stats(*stats, "json", std::nullopt);
  ASSERT_TRUE(text) << text.error();
  const auto cli = nlohmann::json::parse(*text);
  const auto& summary = cli.at("summary");
  EXPECT_EQ(summary_value("Fobs tried:"), std::to_string(summary.at("fobs_tried").get<int>()));
  EXPECT_EQ(summary_value("Passed:"), std::to_string(summary.at("passed").get<int>()));
  EXPECT_EQ(summary_value("Failed:"), std::to_string(summary.at("failed").get<int>()));
  // The JSON holds the unrounded number, so it is brought to the tab's one decimal before the
  // texts are compared.
  EXPECT_EQ(summary_value("Yield:"), fmt::format("{:.1f} %", summary.at("yield_percent").get<double>()));
  EXPECT_EQ(summary_value("First-pass yield:"),
            fmt::format("{:.1f} %", summary.at("first_pass_yield_percent").get<double>()));
  const auto& stages = cli.at("by_stage");
  // Must stop the test on a mismatch, since the loop uses one index for both lists. The order of
  // the stages has to agree as well.
  ASSERT_EQ(stages.size(), figures.stages.size());
  for (std::size_t i = 0; i < figures.stages.size(); ++i) {
    EXPECT_EQ(stages[i].at("failed_at").get<std::string>(), figures.stages[i].stage);
    EXPECT_EQ(stages[i].at("operations").get<std::size_t>(), figures.stages[i].operations);
    EXPECT_EQ(stages[i].at("top_error").get<std::string>(), figures.stages[i].top_error);
  }
}

TEST_F(JournalTabTest, AReadOfAPeriodNoLongerChosenIsDroppedAndTheNewOneFollows) {
  open_tab();
  // The shift's read is still running at this point, so its answer will belong to a period that is
  // no longer chosen.
  choose_journal_period(app->journal, journal::PeriodPreset::All);
  frame();
  ASSERT_EQ(reads.requests.size(), 1u) << "the new period waits for the running read";
  // One frame does two things here: it drops the late answer and, now that no read is running,
  // starts the one for the new period.
  serve(0);
  EXPECT_FALSE(app->journal.figures()) << "the shift's figures arrived after All was chosen";
  ASSERT_EQ(reads.requests.size(), 2u);
  const auto& figures = std::get<journal_read::Figures>(reads.requests[1].what);
  // All time has no start, so the rate and the hours checked below begin with the first fob.
  EXPECT_EQ(figures.period.since, std::nullopt);
  serve(1);
  ASSERT_TRUE(app->journal.figures()) << app->journal.error();
  EXPECT_EQ(app->journal.shown()->period, journal::PeriodPreset::All);
  // The same four fobs gave 0.50 over the shift's eight hours. Here the span is four hours.
  EXPECT_EQ(summary_value("Fobs per hour:"), "1.00");  // 4 fobs from 08:00 to 12:00
  // From the first fob's hour to the hour of now's end: 08:00 to 11:00.
  EXPECT_EQ(app->journal.figures()->hours.size(), 4u);
}

TEST_F(JournalTabTest, AResultAnsweringAnotherReadIsDropped) {
  open_tab();
  // A real and complete answer, so the changed serial is the one thing that can make the tab
  // refuse it.
  JournalReadResult answer = read_journal(reads.requests[0]);
  answer.serial += 7;
  reads.senders[0].send(std::move(answer));
  frame();
  EXPECT_FALSE(app->journal.figures());
  // The wrong answer still ends the wait. Otherwise the tab would show a running read that nobody
  // is going to answer.
  EXPECT_FALSE(app->journal.reading());
}

TEST_F(JournalTabTest, AFobFinishingOnAnyTabReadsAnew) {
  struct Case {
    const char* name;
    Tab tab;  // where the fob's worker starts
    // Gets the NFC sender as well as the workers, because the server-driven flow reports its end
    // over the NFC channel.
    std::function<void(SenderWorkers&, Sender<station::NfcMessage>&)> finish;
  };
  const Case cases[] = {
      {"provision", Tab::Provision,
       [](SenderWorkers& w, Sender<station::NfcMessage>&) { w.run->send(station::run_msg::Failed{"lost"}); }},
      {"validate", Tab::Validate,
       [](SenderWorkers& w, Sender<station::NfcMessage>&) {
         w.validate->send(station::validation_msg::Finished{validation_failure("lost")});
       }},
      {"production", Tab::ProductionFiles,
       [](SenderWorkers& w, Sender<station::NfcMessage>&) {
         w.production->send(station::production_msg::Finished{production_failure("lost")});
       }},
      {"server-driven", Tab::ProductionUlvo,
       [](SenderWorkers&, Sender<station::NfcMessage>& nfc) {
         nfc.send(station::nfc_msg::UlvoFinished{std::string("lost"), station::ErrorKind::Card, {}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a new station and new channels. The journal is filled again at the same
    // path, so this test counts reads and compares no figures.
    SetUp();
    reads.requests.clear();
    reads.senders.clear();
    // The tab is chosen before the fob is placed, so that the worker belongs to the flow under
    // test. The Journal tab is opened while that worker is still running.
    select_tab(*app, c.tab);
    place_fob();
    open_tab();
    ASSERT_EQ(reads.requests.size(), 1u);
    // The first read has to be answered before the fob ends. With one read at a time, the second
    // would otherwise have to wait.
    serve(0);
    ASSERT_TRUE(app->journal.figures()) << app->journal.error();
    c.finish(card, nfc_sender);
    frame();
    EXPECT_EQ(reads.requests.size(), 2u) << "the finished fob's figures are read";
  }
}

TEST_F(JournalTabTest, AFobFinishingWhileTheTabIsHiddenReadsNothing) {
  select_tab(*app, Tab::ProductionFiles);
  place_fob();
  // Makes sure that a worker really started. Without it the test would pass for want of a fob that
  // could finish.
  ASSERT_TRUE(card.production);
  card.production->send(station::production_msg::Finished{production_failure("lost")});
  frame();
  EXPECT_TRUE(reads.requests.empty());
}

TEST_F(JournalTabTest, AFobFinishingDuringAReadIsReadAfterIt) {
  open_tab();
  // The running read was requested before this fob ended, so its figures may lack it. They are
  // dropped, and the frame that drops them starts the next read.
  fob_finished(*app);
  frame();
  ASSERT_EQ(reads.requests.size(), 1u);
  serve(0);
  EXPECT_FALSE(app->journal.figures()) << "figures older than the finished fob are not shown";
  ASSERT_EQ(reads.requests.size(), 2u);
  serve(1);
  EXPECT_TRUE(app->journal.figures());
}

TEST_F(JournalTabTest, AClickedRowShowsItsAuditRecordAndTheNewestClickWins) {
  open_tab();
  serve(0);
  // The reference stays usable down to the end of the test because the reads that follow fetch
  // audit records and leave the figures in place.
  const auto& latest = app->journal.figures()->latest;
  const std::int64_t failed_id = latest[1].id;  // 04a3: the one with an audit record
  // Row 0 is 04a4, the newest operation. The read this starts will be overtaken by the second
  // click.
  select_journal_operation(app->journal, latest[0].id);
  frame();
  ASSERT_EQ(reads.requests.size(), 2u);
  EXPECT_EQ(std::get<journal_read::Audit>(reads.requests[1].what).id, latest[0].id);
  select_journal_operation(app->journal, failed_id);  // clicked again before the first came
  // The frame that drops the first row's record also starts the read for the row clicked last, so
  // request 2 exists right afterwards.
  serve(1);
  EXPECT_FALSE(app->journal.audit) << "the first row's record came after another was clicked";
  ASSERT_EQ(reads.requests.size(), 3u);
  serve(2);
  ASSERT_TRUE(app->journal.audit);
  // There are two layers to check: the outer one tells whether an answer has come, the inner one
  // whether it is a record or an error.
  ASSERT_TRUE(*app->journal.audit) << app->journal.audit->error();
  const AuditRecord& record = **app->journal.audit;
  EXPECT_EQ(record.id, failed_id);
  EXPECT_NE(record.text.find("SPID differs"), std::string::npos) << record.text;
  // The journal was given this JSON without blanks after the colons. Finding one here shows that
  // the record is laid out anew for reading.
  EXPECT_NE(record.text.find("\"r\": \"6a88\""), std::string::npos) << record.text;

  // Closed while a record is being read: the record that comes is not shown.
  select_journal_operation(app->journal, latest[0].id);
  frame();
  ASSERT_EQ(reads.requests.size(), 4u);
  // Closing does not stop the running read. Its answer still arrives and must neither select the
  // row again nor show the record.
  close_journal_operation(app->journal);
  serve(3);
  EXPECT_FALSE(app->journal.selected);
  EXPECT_FALSE(app->journal.audit);
}

TEST_F(JournalTabTest, AMissingJournalIsAnErrorAndIsNotCreated) {
  // The folder exists but the file does not. SQLite's default way of opening would create an empty
  // database here, which would hide a mistyped path.
  app->journal_setting = (dir.path() / "nothing-here.sqlite").string();
  open_tab();
  serve(0);
  EXPECT_FALSE(app->journal.figures());
  EXPECT_NE(app->journal.error().find("production journal unavailable"), std::string::npos) << app->journal.error();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nothing-here.sqlite"));
}

TEST_F(JournalTabTest, AReaderThatCannotStartLeavesItsReason) {
  reads.refuse = "no thread";
  open_tab();
  EXPECT_FALSE(app->journal.reading());
  EXPECT_EQ(app->journal.error(), "cannot read the journal: no thread");
  // Lets the reader start again. Choosing another period is then enough to make the tab try once
  // more after the failure.
  reads.refuse.reset();
  choose_journal_period(app->journal, journal::PeriodPreset::Today);
  frame();
  // The refused start was not recorded, so this is the first request in the list.
  ASSERT_EQ(reads.requests.size(), 1u);
  // Today starts at midnight in the machine's own time zone, so the expected time is computed and
  // not written out.
  EXPECT_EQ(std::get<journal_read::Figures>(reads.requests[0].what).period.since,
            journal::local_midnight(at(kNow)));
}

// The station's clock, moved by the test.
class JournalLookTest : public JournalTabTest {
 protected:
  // The station's clock reads this member on each call, so adding to it moves the station's time
  // at once.
  journal::TimePoint now = at(kNow);

  void SetUp() override {
    JournalTabTest::SetUp();
    app->flow.clock = [this] { return now; };
  }
  // Answers read `index` with the real read, as of the given stamp, and takes it in.
  void serve_figures(std::size_t index, JournalStamp stamp) {
    // The figures are real, but the stamp is set by the test. The next look is then compared with
    // a known pair of numbers instead of whatever the database reports.
    JournalReadResult result = read_journal(reads.requests.at(index));
    result.read_at = stamp;
    reads.senders.at(index).send(std::move(result));
    frame();
  }
  void serve_look(std::size_t index, std::expected<JournalStamp, std::string> stamp) {
    // Keeps the serial of the request, so the answer is not dropped as stale. The empty error is a
    // placeholder that one of the two branches below replaces.
    JournalReadResult result{reads.requests.at(index).serial, std::unexpected(std::string())};
    if (stamp) {
      result.value = *stamp;
    } else {
      result.value = std::unexpected(stamp.error());
    }
    reads.senders.at(index).send(std::move(result));
    frame();
  }
  // The Journal tab's step of a frame on its own: the repaint it asks for.
  [[nodiscard]] std::optional<RepaintSchedule::Delay> journal_repaint() {
    // A schedule of its own leaves out the repaints that other parts of the frame ask for. An
    // empty result means that the tab asked for none.
    RepaintSchedule own;
    update_journal_tab(*app, own);
    return own.take();
  }
  [[nodiscard]] bool is_look(std::size_t index) const {
    return std::holds_alternative<journal_read::Stamp>(reads.requests.at(index).what);
  }
  [[nodiscard]] bool is_figures(std::size_t index) const {
    return std::holds_alternative<journal_read::Figures>(reads.requests.at(index).what);
  }
};

TEST_F(JournalLookTest, WhileShownItLooksEverySecondAndReadsAnewWhatChanged) {
  open_tab();
  // A stamp is a connection number and a data version. The looks below are measured against 7 and
  // 1 until new figures are read.
  serve_figures(0, {7, 1});
  ASSERT_TRUE(app->journal.figures()) << app->journal.error();
  EXPECT_EQ(repaint.take(), 0ms) << "the figures came";
  EXPECT_EQ(journal_repaint(), 1000ms) << "the frame that makes the next look due";
  // 400 of the 1000 milliseconds have passed, so the frame is asked for after the remaining 600.
  now += 400ms;
  EXPECT_EQ(journal_repaint(), 600ms);
  // Only 50 milliseconds are left now, but the request is held at the spinner's interval, so a
  // nearly due look does not bring on a rush of frames.
  now += 550ms;
  EXPECT_EQ(journal_repaint(), kSpinnerFrame) << "no frame sooner than the spinners' next one";
  EXPECT_EQ(reads.requests.size(), 1u);

  // This completes the second, and the frame that reaches it starts the look.
  now += 50ms;
  frame();
  ASSERT_EQ(reads.requests.size(), 2u);
  EXPECT_TRUE(is_look(1));
  EXPECT_EQ(reads.requests[1].journal, folder.file);
  EXPECT_FALSE(app->journal.reading()) << "a look shows no spinner";
  frame();
  EXPECT_EQ(reads.requests.size(), 2u) << "one at a time";
  // The same stamp as that of the figures, so a new read would bring nothing new.
  serve_look(1, JournalStamp{7, 1});
  EXPECT_EQ(reads.requests.size(), 2u) << "nothing committed since the figures were read";
  EXPECT_GT(repaint.take(), 0ms) << "a look that found nothing woke nobody and asks for no frame";

  struct Step {
    const char* name;
    JournalStamp stamp;
    bool read_anew;
  };
  // The steps build on each other. After the change to version 2 the new figures are served with
  // version 3, so a look that returns version 3 in the second step finds nothing new. The third
  // step keeps the version and changes the connection, which alone must count as a change.
  const Step steps[] = {
      {"another connection committed", {7, 2}, true},
      {"nothing since the figures read after it", {7, 3}, false},
      {"a connection opened anew (another file, or after a failure)", {8, 3}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    now += kJournalLookInterval;
    frame();
    // The frame has just added the look, so it is the last request. Working with its index keeps
    // the checks independent of how many reads went before.
    const std::size_t look = reads.requests.size() - 1;
    ASSERT_TRUE(is_look(look));
    serve_look(look, step.stamp);
    if (!step.read_anew) {
      EXPECT_EQ(reads.requests.size(), look + 1);
      continue;
    }
    ASSERT_EQ(reads.requests.size(), look + 2) << "the figures are read in the frame that saw the change";
    ASSERT_TRUE(is_figures(look + 1));
    EXPECT_TRUE(app->journal.reading());
    // One version further than the look reported, as if another commit had come in between. The
    // tab has to remember the stamp of the figures and not that of the look, or the next step
    // would start a needless read.
    serve_figures(look + 1, JournalStamp{step.stamp.connection, step.stamp.data_version + 1});
    ASSERT_TRUE(app->journal.figures()) << app->journal.error();
  }
}

TEST_F(JournalLookTest, AHiddenTabLooksAtNothing) {
  open_tab();
  serve_figures(0, {7, 1});
  now += kJournalLookInterval;
  frame();
  ASSERT_EQ(reads.requests.size(), 2u);
  ASSERT_TRUE(is_look(1));
  // The tab is left while a look is still running, so its answer comes back to a hidden tab.
  select_tab(*app, Tab::ProductionFiles);
  serve_look(1, JournalStamp{7, 2});  // changed, but nobody looks at the tab
  // Several intervals pass, so a look that was merely put off would show up as a further request.
  for (int second = 0; second < 5; ++second) {
    now += kJournalLookInterval;
    frame();
  }
  EXPECT_EQ(reads.requests.size(), 2u);
  EXPECT_EQ(journal_repaint(), std::nullopt) << "no frame is asked for the journal's sake";

  select_tab(*app, Tab::Journal);
  // Coming back starts a full read at once and not a look, because the journal may have changed
  // while nobody was watching.
  frame();
  ASSERT_EQ(reads.requests.size(), 3u);
  EXPECT_TRUE(is_figures(2)) << "shown again: read anew";
}

TEST_F(JournalLookTest, ALookThatFailsKeepsTheFiguresAndTriesAgain) {
  open_tab();
  serve_figures(0, {7, 1});
  now += kJournalLookInterval;
  frame();
  // A failed look tells nothing about the journal, so the figures stay and no error takes their
  // place. The next interval looks again.
  serve_look(1, std::unexpected(std::string("production journal unavailable: disk I/O error")));
  EXPECT_EQ(reads.requests.size(), 2u);
  EXPECT_TRUE(app->journal.figures());
  EXPECT_TRUE(app->journal.error().empty());
  now += kJournalLookInterval;
  frame();
  ASSERT_EQ(reads.requests.size(), 3u);
  EXPECT_TRUE(is_look(2));
}

// A figures read that failed keeps its stamp too: the tab does not read it again every second
// while nothing changes, and does once something does.
TEST_F(JournalLookTest, AFailedReadIsReadAgainOnlyWhenTheJournalChanges) {
  // Serial 1 is what the tab gave its first read, so the failure is accepted as the answer. The
  // stamp goes with it to give the next looks something to compare with.
  JournalReadResult failed{1, std::unexpected(std::string("production journal unavailable: locked")), JournalStamp{7, 1}};
  open_tab();
  reads.senders[0].send(std::move(failed));
  frame();
  ASSERT_FALSE(app->journal.error().empty());
  now += kJournalLookInterval;
  frame();
  serve_look(1, JournalStamp{7, 1});
  // The stamp is the one the failed read carried, so reading again would most likely fail in the
  // same way.
  EXPECT_EQ(reads.requests.size(), 2u);
  now += kJournalLookInterval;
  frame();
  serve_look(2, JournalStamp{7, 2});
  // The four requests are the failed read, two looks and the new read that the second look brought
  // about.
  ASSERT_EQ(reads.requests.size(), 4u);
  EXPECT_TRUE(is_figures(3));
}

// The station's reader on its threads: one connection kept open for the stamps sees a
// commit by another process, and nothing when none came.
TEST_F(JournalTabTest, TheStationsReaderSeesACommitOfAnotherProcess) {
  const JournalReader reader = thread_journal_reader();
  std::uint64_t serial = 0;
  // Sends one request to the real reader and blocks until its thread answers or lets go of the
  // sender. Each call has a channel and a serial of its own.
  const auto read = [&](decltype(JournalReadRequest::what) what) {
    auto [sender, receiver] = make_channel<JournalReadResult>();
    EXPECT_TRUE(reader({++serial, folder.file, what}, std::move(sender)));
    auto result = receiver.recv();
    EXPECT_TRUE(result) << "the reading thread ended without a result";
    return result ? std::move(*result) : JournalReadResult{0, std::unexpected(std::string("none"))};
  };
  const auto stamp_of = [](const JournalReadResult& result) -> std::optional<JournalStamp> {
    if (!result.value) {
      ADD_FAILURE() << result.value.error();
      return std::nullopt;
    }
    return std::get<JournalStamp>(*result.value);
  };
  const JournalReadResult figures =
      read(journal_read::Figures{journal::preset_period(journal::PeriodPreset::All, at(kNow))});
  ASSERT_TRUE(figures.value) << figures.value.error();
  // The figures must carry a stamp, because every comparison below starts from it.
  ASSERT_TRUE(figures.read_at);
  EXPECT_EQ(stamp_of(read(journal_read::Stamp{})), figures.read_at) << "nothing was committed";

  // The row is written by a real second process with a connection of its own. The returned text is
  // either the expected word or the error, so a failed write shows its reason in the comparison.
  auto writer = journal::testing::Child::start([file = folder.file] {
    auto other = journal::testing::open_journal(file, {.station_id = "line-2"});
    const auto id = other.begin(journal::testing::provision_start("04b9"));
    return id ? std::string("written") : id.error();
  });
  EXPECT_EQ(writer.wait().output, "written");
  const auto after = stamp_of(read(journal_read::Stamp{}));
  ASSERT_TRUE(after);
  EXPECT_NE(after, figures.read_at) << "the other process's row";
  // The version has to move while the connection stays the same. A reader that opened the file
  // anew for each stamp would fail here.
  EXPECT_EQ(after->connection, figures.read_at->connection) << "on the connection kept open";
  // Asking again without a commit in between gives the same stamp, so taking a stamp does not
  // itself look like a change.
  EXPECT_EQ(stamp_of(read(journal_read::Stamp{})), after);

  // A journal made anew at the path (the old one removed): the old connection would see no
  // change ever again, so the stamp comes from a new one.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(folder.file.string() + suffix);
  fill_journal(folder.file);
  const auto anew = stamp_of(read(journal_read::Stamp{}));
  ASSERT_TRUE(anew);
  // Only the connection is compared, because the new one counts its versions afresh and could
  // happen to show the same number.
  EXPECT_NE(anew->connection, after->connection);
}

TEST_F(JournalTabTest, TheStationsReaderReadsOnAThreadOfItsOwn) {
  const JournalReader reader = thread_journal_reader();
  struct Case {
    const char* name;
    JournalReadRequest request;
    std::size_t operations;  // 0: an audit record is wanted
  };
  // The two serials are arbitrary but different, and each has to come back in its result. All five
  // operations are wanted in the figures, including the validation.
  const Case cases[] = {
      {"figures", {3, folder.file, journal_read::Figures{journal::preset_period(journal::PeriodPreset::All, at(kNow))}}, 5},
      {"audit record", {4, folder.file, journal_read::Audit{1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_channel<JournalReadResult>();
    // The channel's sender is given away here. If the test kept it, recv could wait for ever on a
    // thread that ended without sending.
    ASSERT_TRUE(reader(c.request, std::move(sender)));
    // The thread sends once and lets go of its sender: recv returns either way.
    auto result = receiver.recv();
    ASSERT_TRUE(result) << "the reading thread ended without a result";
    EXPECT_EQ(result->serial, c.request.serial);
    ASSERT_TRUE(result->value) << result->value.error();
    if (c.operations > 0) {
      EXPECT_EQ(std::get<JournalFigures>(*result->value).latest.size(), c.operations);
    } else {
      EXPECT_EQ(std::get<AuditRecord>(*result->value).id, 1);
    }
  }
}

TEST(JournalFilter, KeepsTheRowsMatchingUidFesnSpidOrContainer) {
  // Goes through operation_row as a journal entry would, so the filter is tested on the fields
  // which that function fills in.
  const auto op = [](const char* chip, const char* card, const char* fesn, const char* spid, const char* path) {
    journal::Operation o;
    o.started_at = "2024-05-01T08:00:00.000Z";
    o.chip_uid = chip;
    o.card_uid = card;
    o.fesn = fesn;
    o.spid = spid;
    o.source_path = path;
    o.source = std::filesystem::path(path).filename().string();
    return operation_row(o);
  };
  // The last row has nothing but a chip UID, so empty fields must neither match a filter nor get
  // in the way.
  const std::vector<OperationRow> rows{
      op("04a1b2", "04a1b2ff", "F-0001", "5a11", "/srv/line/box-17"),
      op("04c3d4", "04c3d4ee", "F-0002", "77aa", "/srv/line/box-18"),
      op("04e5f6", "", "", "", ""),
  };
  struct Case {
    const char* filter;
    std::vector<std::size_t> kept;
  };
  // The filter is trimmed and ignores case. The last case guards the borders between fields: row 0
  // has a card UID ending in b2ff and a FESN starting with F, so a search in the joined text would
  // find b2fff although no single field holds it.
  const Case cases[] = {
      {"", {0, 1, 2}},      {"   ", {0, 1, 2}},  {"04A1", {0}},  {"d4ee", {1}},  // chip or card UID, any case
      {"f-0002", {1}},      {"5A11", {0}},       {"box-18", {1}},                // FESN, SPID, container name
      {"/srv/line", {0, 1}}, {" 04e5 ", {2}},    {"zz", {}},
      {"b2fff", {}},  // a match lies within one field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(filter_rows(rows, c.filter), c.kept);
  }
}

TEST(JournalFigures, HourBarsCoverThePeriodWithEmptyHours) {
  journal::LineStats stats;
  // The start is taken back to the full hour, 09:00. The end falls exactly on 12:00 and so opens
  // no bar of its own.
  stats.period = {at("2024-05-01T09:30:00Z"), at("2024-05-01T12:00:00Z")};  // ends on the hour
  journal::HourBucket bucket;
  bucket.utc_start = at("2024-05-01T10:00:00Z");
  // A label that local_time would not produce, which shows that the bar takes its text from the
  // bucket. Bars for empty hours get a computed label.
  bucket.local_label = "label of 10:00";
  bucket.passed = 3;
  bucket.failed = 1;
  stats.hours.push_back(bucket);
  const auto bars = hour_bars(stats);
  ASSERT_EQ(bars.size(), 3u);  // 09:00, 10:00, 11:00
  EXPECT_EQ(bars[1], (HourBar{"label of 10:00", 3, 1}));
  EXPECT_EQ(bars[0], (HourBar{journal::local_time(at("2024-05-01T09:00:00Z")).label, 0, 0}));
  EXPECT_EQ(bars[2].passed + bars[2].failed, 0u);

  // All time over a month: only the newest week of hours, the rest counted as left out.
  stats.period = {std::nullopt, at("2024-06-01T00:30:00Z")};
  bucket.utc_start = at("2024-05-01T00:00:00Z");
  stats.hours = {bucket};
  std::size_t left_out = 0;
  const auto month = hour_bars(stats, &left_out);
  EXPECT_EQ(month.size(), kMaxHourBars);
  EXPECT_EQ(left_out, 31u * 24u + 1u - kMaxHourBars);
  // The single bucket lies in the oldest hour and falls among those left out. Empty bars
  // throughout therefore show that the newest hours were kept.
  EXPECT_TRUE(std::ranges::all_of(month, [](const HourBar& bar) { return bar.passed + bar.failed == 0; }));

  // With neither a start nor a bucket there is no hour to begin from.
  stats.hours.clear();
  EXPECT_TRUE(hour_bars(stats).empty()) << "all time without a fob has no hours";
}

TEST(JournalFigures, SummaryWithNothingToDivideByReadsDashes) {
  const auto rows = summary_rows(journal::Summary{});
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].value, "0");
  // The first three rows are counts and can show a plain zero. The yields, the rate and the times
  // after them would need at least one fob to be worked out.
  for (std::size_t i = 3; i < rows.size(); ++i) EXPECT_EQ(rows[i].value, "-") << rows[i].label;
  // 125,400 milliseconds are 2 minutes and 5.4 seconds. From minutes on the tenths are dropped and
  // the seconds are padded to two digits.
  EXPECT_EQ(fob_time_text(125'400), "2 min 05 s");
  // Just under a minute: 59.949 seconds become 59.9 and must not be shown as 60.0.
  EXPECT_EQ(fob_time_text(59'949), "59.9 s");
  EXPECT_EQ(fob_time_text(18), "18 ms") << "a fob faster than a second is not shown as 0.0 s";
}

}  // namespace
}  // namespace vx::app
