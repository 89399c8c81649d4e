// Claims in the journal: one fob per container, whichever way it is reached and whichever
// station asks, and two stations racing for the same containers never both win one.
#include <sys/wait.h>

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/journal_fixture.hpp"

namespace vx::journal {
namespace {

using testing::JournalFolder;
using JournalClaims = testing::JournalBackends;
using JournalSpool = testing::JournalBackends;

// The name comes from the SPID, and so does the real path unless one is given. Two claims for one
// SPID therefore clash on both, and a case that is to clash on the path alone must pass it.
ClaimRequest claim_of(std::int64_t operation, std::string spid, std::string chip, std::string path = {}) {
  ClaimRequest request;
  request.operation_id = operation;
  request.spid = std::move(spid);
  // Reads request.spid, since the parameter spid has been moved from by now.
  request.name = "1001-" + request.spid;
  request.real_path = path.empty() ? "/pool/" + request.name : std::move(path);
  request.chip_uid = fixtures::chip_uid(chip);
  return request;
}

TEST_P(JournalClaims, AContainerBelongsToTheFirstFobThatClaimedIt) {
  Journal journal = store->open();
  const auto first = journal.begin(testing::provision_start("04aa"));
  ASSERT_TRUE(first);
  const std::string spid(40, 'a');
  struct Case {
    const char* name;
    ClaimRequest request;
    std::optional<std::string> holder;  // the chip UID of the claim returned; none: claimed
  };
  // The cases run in order on one journal: the first takes the container for 04aa and the later
  // ones are judged against that claim, so moving a case changes its outcome.
  const Case cases[] = {
      {"the first claim", claim_of(*first, spid, "04AA"), std::nullopt},
      {"the same fob again", claim_of(*first, spid, "04aa"), std::nullopt},
      {"another fob, the same SPID", claim_of(0, spid, "04bb"), "04aa"},
      {"another fob, the SPID in upper case", claim_of(0, std::string(40, 'A'), "04bb"), "04aa"},
      {"another fob, another SPID at the same real path",
       claim_of(0, std::string(40, 'b'), "04bb", "/pool/1001-" + spid), "04aa"},
      {"another fob, another container", claim_of(0, std::string(40, 'c'), "04bb"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto held = journal.claim_container(c.request);
    ASSERT_TRUE(held) << held.error();
    // An empty result means the container is this fob's, whether newly claimed or held before;
    // otherwise the result is the claim in the way. The first claim gave 04AA, yet its holder is
    // expected to read 04aa.
    EXPECT_EQ(*held ? std::optional<std::string>((*held)->chip_uid) : std::nullopt, c.holder);
  }
  const auto claims = journal.claims_after(0);
  ASSERT_TRUE(claims);
  // Six requests leave two claims, for the first container and for the last; the repeat and the
  // three refused ones add no row.
  ASSERT_EQ(claims->size(), 2u);
  EXPECT_EQ((*claims)[0].operation_id, *first);
  EXPECT_EQ(journal.claims_after((*claims)[0].seq)->size(), 1u) << "only the newer ones";
  // The first claim carried this operation's id, so its row is expected to show the container as
  // written and to name it as the source.
  const auto row = journal.get(*first);
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->container_written);
  EXPECT_EQ((*row)->source, "1001-" + spid) << "the row names the container claimed";
}

// Stations in separate processes on one journal claim the same 20 containers at once: each
// container goes to exactly one of them.
TEST_P(JournalClaims, StationsRacingForTheSameContainersNeverBothWin) {
  (void)store->open();
  constexpr int kStations = 3;
  constexpr int kContainers = 20;
  std::vector<testing::Child> children;
  // The store has been opened once already, so the children race for claims and not to create the
  // journal.
  for (int station = 0; station < kStations; ++station) {
    // Each child opens a Journal of its own, and the text the lambda returns reaches the parent as
    // end.output.
    children.push_back(testing::Child::start([this, station] {
      Journal journal = store->open();
      std::string won;
      for (int c = 0; c < kContainers; ++c) {
        const auto held =
            journal.claim_container(claim_of(0, fmt::format("{:040x}", c + 1), fmt::format("04{:02x}", station)));
        // A list of wins is empty or begins with a digit, so the parent can tell a failure by its
        // first word.
        if (!held) return "error: " + held.error();
        if (!*held) won += fmt::format("{},", c);
      }
      return won;
    }));
  }
  // A multiset keeps repeats, so a container won by two stations is counted twice where a set
  // would hide it.
  std::multiset<std::string> winners;
  for (auto& child : children) {
    const auto end = child.wait();
    ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0);
    ASSERT_FALSE(end.output.starts_with("error")) << end.output;
    std::string_view rest = end.output;
    while (!rest.empty()) {
      // Each index is followed by a comma, the last one too, so the search finds one while any
      // text is left: "0,5," yields "0", then "5", then nothing.
      const auto comma = rest.find(',');
      winners.insert(std::string(rest.substr(0, comma)));
      rest.remove_prefix(comma + 1);
    }
  }
  EXPECT_EQ(winners.size(), std::size_t{kContainers}) << "every container went to one station, none to two";
  // The total alone is not enough: one container won twice and another by nobody would still make
  // 20 wins, but only 19 different ones.
  EXPECT_EQ(std::set<std::string>(winners.begin(), winners.end()).size(), std::size_t{kContainers});
}

// An end the file could not take waits in the spool: it survives the station, is not taken
// for an interruption, and lands with the time it happened.
TEST_P(JournalSpool, ASpooledEndLandsWhenTheJournalIsBack) {
  testing::TestClock clock;
  std::int64_t id = 0;
  {
    Journal journal = store->open(Options{.clock = clock.source()});
    id = *journal.begin(testing::provision_start("04aa"));
    // This step is the source of the 2000 ms expected below. The second Journal is opened without
    // the test clock, so the duration has to come from the time kept with the spooled end.
    clock.advance(std::chrono::seconds(2));
    OperationEnd end;
    end.result = Result::Success;
    end.audit_json = R"({"overall_result": "Success"})";
    end.keys = {"A73C line keys", "504A77", "unknown", "1B2C3D"};
    ASSERT_TRUE(journal.spool_finish(id, end));
    EXPECT_EQ(journal.spooled(), 1u);
  }  // the station ends before the journal is back
  Journal journal = store->open();
  // The test never calls flush_spool(), so the end must land by itself, through open() or this
  // call, before the row could be taken for an interrupted one.
  const auto interrupted = journal.mark_interrupted();
  ASSERT_TRUE(interrupted) << interrupted.error();
  EXPECT_TRUE(interrupted->empty()) << "a spooled end is the real outcome";
  EXPECT_EQ(journal.spooled(), 0u);
  const auto row = journal.get(id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->result, Result::Success);
  EXPECT_EQ((*row)->duration_ms, 2000);
  EXPECT_EQ((*row)->audit_json, R"({"overall_result": "Success"})");
  EXPECT_EQ((*row)->keys, (KeysUsed{"A73C line keys", "504A77", "unknown", "1B2C3D"}));
}

TEST(JournalSpoolFile, AnUnreadableSpoolFileIsSetAsideNotLost) {
  const JournalFolder folder;
  Journal journal = folder.open();
  const auto id = *journal.begin(testing::provision_start("04aa"));
  // The journal looks for its spool beside the file, under the same name with "-spool" added; with
  // another name here the bad file would go unnoticed.
  const auto spool = std::filesystem::path(folder.file.string() + "-spool");
  std::filesystem::create_directories(spool);
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // flush_spool() reads it.
  std::ofstream(spool / "7.json") << "{not json";
  const auto landed = journal.flush_spool();
  ASSERT_TRUE(landed) << landed.error();
  // A file that cannot be parsed is no error for the flush as a whole: it succeeds, counts nothing
  // as landed and renames the file.
  EXPECT_EQ(*landed, 0u);
  EXPECT_TRUE(std::filesystem::exists(spool / "7.unreadable"));
  EXPECT_EQ((*journal.get(id))->result, Result::Started);
}

// A TEST_P suite runs only once it is instantiated, so both names need a line here although they
// alias the same fixture.
VX_ON_BOTH_BACKENDS(JournalClaims);
VX_ON_BOTH_BACKENDS(JournalSpool);

}  // namespace
}  // namespace vx::journal
