// The server-driven flow's record in the production journal: a row for every attempt from
// the fob's identification on, with its container, whether the container was written, its
// result and the stage it failed at; a journal that cannot take the row stops the fob before
// any write, and one that cannot take the verdict makes it no plain success; usage reports
// the key server refused are kept pending and sent again after a later fob's verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <vfob/fault.hpp>
#include <vfob/fob_config.hpp>

#include "support/flow_fixture.hpp"
#include "vx/base/hex.hpp"
#include "vx/journal/journal.hpp"
#include "vx/station/nfc_dispatch.hpp"
#include "vx/ulvo_flow/reader_task.hpp"
#include "vx/ulvo_flow/usage_body.hpp"

namespace vx::ulvo_flow::testing {
namespace {

namespace fs = std::filesystem;
using journal::Flow;
using journal::Result;
using key_server::Behaviour;
using key_server::Endpoint;

constexpr const char* kReadBackSignatureFailure = "Validation failed: signature: ECDSA verify failed";

class UlvoJournalTest : public UlvoFlowTest {
 protected:
  // A journal of its own in a new folder; `options` as Journal::open takes them.
  void open_journal(const std::string& name, journal::Options options = {}) {
    file = dir.path() / name / "journal.sqlite";
    auto opened = journal::Journal::open(file, std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    deps.card.journal = std::make_shared<journal::Journal>(std::move(*opened));
  }

  // Every operation, oldest first.
  [[nodiscard]] std::vector<journal::Operation> operations() const {
    journal::Query everything;
    everything.limit = 0;
    auto listed = deps.card.journal->list(everything);
    EXPECT_TRUE(listed.has_value()) << listed.error();
    std::vector<journal::Operation> out = listed.value_or(std::vector<journal::Operation>{});
    std::reverse(out.begin(), out.end());
    return out;
  }

  struct ReportRow {
    std::string state;
    int attempts = 0;
    std::string last_error;
    bool operator==(const ReportRow&) const = default;
    friend void PrintTo(const ReportRow& row, std::ostream* out) {
      *out << "{" << row.state << ", " << row.attempts << ", \"" << row.last_error << "\"}";
    }
  };
  // The usage report of an operation as the file holds it (state empty: there is none).
  [[nodiscard]] ReportRow report_row(std::int64_t operation_id) const {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement select(db, "SELECT state, attempts, last_error FROM usage_reports WHERE operation_id = ?");
    select.bind(1, operation_id);
    if (!select.executeStep()) return {};
    return {select.getColumn(0).getString(), select.getColumn(1).getInt(), select.getColumn(2).getString()};
  }

  // One fob through the station's reader task, as the window runs it; returns its verdict
  // once the reader thread has ended (the resend after the verdict included).
  [[nodiscard]] UlvoJobResult run_on_reader_task() {
    const auto slot = std::make_shared<UlvoJobSlot>();
    slot->set(job->clone());
    auto [sender, receiver] = make_channel<station::NfcMessage>();
    station_reader_task(slot, deps)(kReader, station::CardTicket{0, std::make_shared<std::atomic<std::uint64_t>>(1)},
                                    std::move(sender));
    std::optional<UlvoJobResult> verdict;
    while (auto message = receiver.recv()) {
      if (auto* finished = std::get_if<station::nfc_msg::UlvoFinished>(&*message)) verdict = std::move(finished->result);
    }
    EXPECT_TRUE(verdict.has_value()) << "the reader thread sent no verdict";
    return verdict.value_or(UlvoJobResult{std::string("no verdict")});
  }

  // A fresh fob with a UID of its own on the reader.
  void place_next_fob() {
    vfob::FobConfig config;
    config.uid = vfob::next_uid(fob->uid());
    place(vfob::FobSetup::kDefault, std::move(config));
  }

  fs::path file;
};

// "{uuid} / {cid}", or the UUID alone, as the key server issued it.
std::string source_of(const key_server::IssuedContainer& issued) {
  return issued.cid.empty() ? issued.uuid : issued.uuid + " / " + issued.cid;
}

TEST_F(UlvoJournalTest, EveryAttemptFromIdentificationOnIsARowWithWhereItFailed) {
  arm();
  struct Row {
    Flow flow;
    Result result;
    std::string failed_at;
    std::string error;  // a prefix
    bool names_container;
    bool container_written;
  };
  const Row passed{Flow::ServerDriven, Result::Success, "", "", true, true};
  const Row reinstalled{Flow::Reinstall, Result::Success, "", "", false, false};
  struct Case {
    std::string name;
    vfob::FobSetup setup;
    std::function<void()> arrange;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"INITIALIZE UPDATE rejected",
       vfob::FobSetup::kDefault,
       [this] { fob->on_command(vfob::fail_at_instruction(0x50, 1, 0x6A88)); },
       {{Flow::ServerDriven, Result::Failed, "scp03", "INIT UPDATE failed: SW 6A88", false, false},
        reinstalled,
        passed}},
      {"EXTERNAL AUTHENTICATE rejected",
       vfob::FobSetup::kDefault,
       [this] { fob->on_command(vfob::fail_at_instruction(0x82, 1, 0x6982)); },
       {{Flow::ServerDriven, Result::Failed, "scp03", "EA: card rejected (EXTERNAL AUTHENTICATE): SW 6982", true,
         false},
        reinstalled,
        passed}},
      {"container request refused",
       vfob::FobSetup::kDefault,
       [this] {
         keys.server().update_behaviour([](Behaviour& b) {
           b.failures[Endpoint::kContainers] = {503, "maintenance", 2};
         });
       },
       {{Flow::ServerDriven, Result::Failed, std::string(rows::kGenerate), "generate container: HTTP 503: maintenance",
         false, false},
        {Flow::ServerDriven, Result::Failed, std::string(rows::kGenerate), "generate container: HTTP 503: maintenance",
         false, false}}},
      {"bad container signature",
       vfob::FobSetup::kDefault,
       [this] { keys.server().update_behaviour([](Behaviour& b) { b.container.bad_signature = true; }); },
       {{Flow::ServerDriven, Result::Failed, std::string(rows::kVerifySignature), "container signature INVALID: ", true,
         false},
        {Flow::ServerDriven, Result::Failed, std::string(rows::kVerifySignature), "container signature INVALID: ", true,
         false}}},
      {"validation finds an invalid signature",
       vfob::FobSetup::kWrongSignature,
       nullptr,
       {{Flow::ServerDriven, Result::Failed, "validation", kReadBackSignatureFailure, true, true},
        reinstalled,
        {Flow::ServerDriven, Result::Failed, "validation", kReadBackSignatureFailure, true, true}}},
      // The retry finds no fob: its attempt is on the record under the fob the first one identified.
      {"fob lifted before the retry",
       vfob::FobSetup::kDefault,
       [this] {
         keys.server().update_behaviour([](Behaviour& b) {
           b.failures[Endpoint::kContainers] = {503, "maintenance", 1};
         });
         deps.on_server_request = [this](std::chrono::nanoseconds) { sim->remove_card(kReader); };
       },
       {{Flow::ServerDriven, Result::Failed, std::string(rows::kGenerate), "generate container: HTTP 503: maintenance",
         false, false},
        {Flow::ServerDriven, Result::Failed, "connect", "connect: ", false, false}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.setup);
    keys.server().reset();
    deps.on_server_request = nullptr;
    open_journal("case-" + std::to_string(++n));
    if (c.arrange) c.arrange();

    const UlvoJobResult result = run();
    const auto ops = operations();
    ASSERT_EQ(ops.size(), c.rows.size());
    // The server's list holds every container it issued in this program; this case's are the last.
    const auto issued = keys.server().request_log().containers;
    const auto named = std::count_if(c.rows.begin(), c.rows.end(), [](const Row& r) { return r.names_container; });
    ASSERT_GE(issued.size(), static_cast<std::size_t>(named));
    std::size_t next_container = issued.size() - static_cast<std::size_t>(named);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      const journal::Operation& op = ops[i];
      const Row& want = c.rows[i];
      EXPECT_EQ(op.flow, want.flow);
      EXPECT_EQ(op.result, want.result);
      EXPECT_EQ(op.failed_at, want.failed_at);
      EXPECT_TRUE(op.error.starts_with(want.error)) << op.error;
      EXPECT_EQ(op.chip_uid, chip_uid_hex());
      EXPECT_EQ(op.reader, kReader);
      EXPECT_EQ(op.container_written, want.container_written);
      if (want.names_container) {
        ASSERT_LT(next_container, issued.size());
        EXPECT_EQ(op.source, source_of(issued[next_container++]));
      } else if (want.flow == Flow::ServerDriven) {
        EXPECT_EQ(op.source, "");
      }
    }
    if (const auto* summary = summary_of(result)) {
      EXPECT_EQ(summary->journal_id, ops.back().id);
      EXPECT_EQ(summary->source, ops.back().source);
      EXPECT_EQ(summary->record_error, std::nullopt);
    }
  }
}

// No row, no card work: the attempt stops at identification with the journal's error, and
// no re-install or retry follows (it could not be recorded either).
TEST_F(UlvoJournalTest, AJournalThatCannotBeginTheRowStopsTheFobBeforeAnyWrite) {
  arm();
  deps.card.journal_unavailable = "production journal unavailable: database or disk is full";
  const UlvoJobResult result = run();
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), deps.card.journal_unavailable);
  EXPECT_EQ(verdict_kind, provision::ErrorKind::JournalUnavailable);
  const auto lines = rows();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], std::string(rows::kSelectIsd) + ": failed (" + deps.card.journal_unavailable + ")");
  EXPECT_EQ(keys.server().request_log().count(Endpoint::kContainers), 0);
  for (const auto& command : sim->commands()) {
    ASSERT_GE(command.size(), 2u);
    // Identification only: SELECT, GET DATA and the reader's own commands; no INITIALIZE
    // UPDATE, no DELETE, INSTALL or STORE DATA.
    EXPECT_TRUE(command[1] != 0x50 && command[1] != 0xE4 && command[1] != 0xE6 && command[1] != 0xE2)
        << hex::encode(command);
  }
}

// The fob is good but its verdict did not reach the file (full): it waits in the spool, and
// the summary says the record is missing.
TEST_F(UlvoJournalTest, AVerdictTheJournalCannotTakeIsNoPlainSuccess) {
  arm();
  report_usage->store(false);
  open_journal("sizing");
  deps.card.journal.reset();  // closed: the schema is in the file itself, not in its log
  const auto schema_pages = fs::file_size(file) / 4096;
  // Not a page more than the schema's: the row and its marks fit the pages there are, the
  // audit record of a whole run does not.
  open_journal("sizing", journal::Options{.max_page_count = static_cast<std::uint32_t>(schema_pages)});

  const UlvoJobResult result = run();
  const auto* summary = summary_of(result);
  ASSERT_NE(summary, nullptr) << std::get<std::string>(result);
  EXPECT_TRUE(summary->success);
  ASSERT_GT(summary->audit_json.size(), 4096u) << "the record needs a page of its own";
  EXPECT_EQ(summary->record_error, "production journal unavailable: database or disk is full");
  EXPECT_EQ(deps.card.journal->spooled(), 1u);
  const auto ops = operations();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].result, Result::Started) << "its end is in the spool";
  EXPECT_TRUE(ops[0].container_written);
  EXPECT_EQ(summary->journal_id, ops[0].id);
}

// A refused report is kept pending with the server's error and goes out again after a later
// fob's verdict, while the switch is on; with it off nothing is recorded or sent.
TEST_F(UlvoJournalTest, ARefusedUsageReportIsSentAgainAfterTheNextFob) {
  arm();
  open_journal("usage");
  keys.server().update_behaviour([](Behaviour& b) {
    b.failures[Endpoint::kUsage] = {500, "usage store down", 1};
  });  // refused once

  // 1: provisioned; its report is refused and kept, not sent again at once.
  const UlvoJobResult first = run_on_reader_task();
  const auto* first_summary = summary_of(first);
  ASSERT_NE(first_summary, nullptr) << std::get<std::string>(first);
  ASSERT_TRUE(first_summary->success);
  ASSERT_TRUE(first_summary->journal_id.has_value());
  const std::int64_t first_row = *first_summary->journal_id;
  const std::string first_serial = "VX-" + chip_uid_hex();
  const std::string first_container = keys.server().request_log().containers.back().uuid;
  EXPECT_EQ(keys.server().request_log().count(Endpoint::kUsage), 1);
  EXPECT_EQ(report_row(first_row), (ReportRow{"pending", 1, "HTTP 500: usage store down"}));
  const auto pending = deps.card.journal->pending_usage_reports();
  ASSERT_TRUE(pending.has_value()) << pending.error();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].container, first_container);
  EXPECT_EQ(parse_usage_body((*pending)[0].report_json), (UsageBody{first_serial}));

  // 2: the switch is off: this fob's report is neither sent nor recorded, the pending one waits.
  report_usage->store(false);
  place_next_fob();
  const UlvoJobResult second = run_on_reader_task();
  ASSERT_NE(summary_of(second), nullptr) << std::get<std::string>(second);
  EXPECT_EQ(keys.server().request_log().count(Endpoint::kUsage), 1);
  EXPECT_EQ(report_row(*summary_of(second)->journal_id), ReportRow{});
  EXPECT_EQ(report_row(first_row), (ReportRow{"pending", 1, "HTTP 500: usage store down"}));

  // 3: the switch is on again: this fob's report, then the first fob's again.
  report_usage->store(true);
  place_next_fob();
  const UlvoJobResult third = run_on_reader_task();
  ASSERT_NE(summary_of(third), nullptr) << std::get<std::string>(third);
  const auto log = keys.server().request_log();
  EXPECT_EQ(log.count(Endpoint::kUsage), 3);
  ASSERT_TRUE(log.last_usage.has_value());
  EXPECT_EQ(log.last_usage->container_uuid, first_container);
  EXPECT_NE(log.last_usage->body.find(first_serial), std::string::npos) << log.last_usage->body;
  EXPECT_EQ(report_row(*summary_of(third)->journal_id), (ReportRow{"sent", 1, ""}));
  EXPECT_EQ(report_row(first_row), (ReportRow{"sent", 2, ""}));
  const auto left = deps.card.journal->pending_usage_reports();
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_TRUE(left->empty());
  EXPECT_TRUE(logs.has(log::Level::Info, "Report Usage resent for container " + first_container + " (operation " +
                                             std::to_string(first_row) + ")"));
}

}  // namespace
}  // namespace vx::ulvo_flow::testing
