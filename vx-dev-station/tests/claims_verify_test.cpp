// The claim files beside the containers held against the journal's claims: real faults of a
// line's pools (a file lost, a fob named twice, a claim the journal never took, a file that is
// no claim) as rows of one table with one set of assertions.
#include <functional>
#include <fstream>

#include <fmt/format.h>
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "journal_fixture.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "vx/fixtures/uids.hpp"
#include "vx/station/claims_verify.hpp"

namespace vx::station {
namespace {

namespace fs = std::filesystem;

// Forty equal characters each, so an SPID is easy to tell apart in the expected texts. The first
// letter also sets the number in the container's name, see container().
const std::string kSpidA(40, 'a');
const std::string kSpidB(40, 'b');
const std::string kSpidC(40, 'c');
const std::string kSpidD(40, 'd');
constexpr const char* kOtherJournal = "/srv/line-2/journal.sqlite";

// A journal and the pools of container folders beside it, in a folder of their own.
struct Line {
  // Declared before journal_file, whose initialiser uses it; members are initialised in the order
  // of their declaration.
  fixtures::TempDir dir{"vx-claims"};
  fs::path journal_file = dir.path() / "journal.sqlite";

  [[nodiscard]] fs::path container(const char* pool, const std::string& spid) const {
    // The letter is added as its character code: 'a' is 97, which gives "1097-aaa...", and 'b'
    // gives 1098. The expected texts below rely on these numbers. Only the path is built; no
    // folder is created.
    return dir.path() / pool / fmt::format("{}-{}", 1000 + spid[0], spid);
  }

  // A fob's container claimed in the journal as the flows claim it: the operation begun, the
  // claim taken, the operation finished unless it is to stay running. The operation's id.
  std::int64_t claim_in_journal(journal::Journal& journal, const std::string& chip, const fs::path& folder,
                                const std::string& spid, bool finished = true) const {
    const auto id = journal.begin(journal::testing::provision_start(chip, folder.string()));
    // The helpers throw because gtest's ASSERT macros work only in functions that return void. An
    // exception fails the case just the same.
    if (!id) throw std::runtime_error(id.error());
    const auto claimed = journal.claim_container({.operation_id = *id, .spid = spid,
                                                  .name = folder.filename().string(), .real_path = folder.string(),
                                                  .chip_uid = fixtures::chip_uid(chip)});
    // Success is a value that is itself empty. A filled one means that the claim was not taken,
    // which counts as a broken set-up here.
    if (!claimed || *claimed) throw std::runtime_error("the journal did not take the claim");
    if (finished && !journal.finish(*id, {.result = journal::Result::Success})) throw std::runtime_error("finish");
    return *id;
  }

  // The claim file a station writes beside the container.
  void claim_file(const fs::path& folder, const std::string& spid, const std::string& chip, const std::string& journal,
                  std::int64_t operation, const std::string& station = "station-1") const {
    // The journal's path is stored as the caller spelled it, so a case can name the same journal
    // through a link or with '..' in the path.
    const ClaimFile claim{.spid = spid, .container = folder.filename().string(), .chip_uid = chip, .station_id = station,
                          .journal = journal, .operation_id = operation, .claimed_at = "2026-01-01T08:00:00.000Z"};
    // Creates the pool folder. claim_in_journal does not, so a case that only claims in the
    // journal may have no pool on disk at all.
    fs::create_directories(folder.parent_path());
    const auto taken = take_claim_file(claims_folder_of(folder), claim);
    // A holder means that the file already belongs to another claim, so a case cannot overwrite a
    // claim file by mistake.
    if (!taken || taken->holder) throw std::runtime_error(taken ? "another fob holds the claim file" : taken.error());
  }

  // A fob's container claimed in both places.
  void claim_both(journal::Journal& journal, const std::string& chip, const fs::path& folder,
                  const std::string& spid) const {
    // The file gets the operation id the journal gave out, so that row and file agree in fob,
    // SPID, journal and operation.
    const std::int64_t id = claim_in_journal(journal, chip, folder, spid);
    claim_file(folder, spid, chip, journal_file.string(), id);
  }
};

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the caller goes on. An existing file is replaced.
  std::ofstream(file) << text;
}

std::string with_root(std::string text, const Line& line) {
  // Replaces one mark per round until none is left; 6 is the length of "{root}". The texts that
  // pass through fmt write it as {{root}}, which formatting turns into {root}. The line's own path
  // must not contain the mark, or the loop would not end.
  for (std::string::size_type at; (at = text.find("{root}")) != std::string::npos;) {
    text.replace(at, 6, line.dir.path().string());
  }
  return text;
}

TEST(ClaimsVerify, HoldsTheClaimFilesAgainstTheJournal) {
  using journal::Journal;
  struct Case {
    const char* name;
    // Gets the journal open for writing. The check itself later works on a second, read-only
    // opening of the same file.
    std::function<void(const Line&, Journal&)> prepare;
    std::vector<std::string> problems;  // "{check}: {text}", {root} for the line's folder
    const char* counts;                 // claims, unlocated claims, claims folders, claim files
  };
  const Case cases[] = {
      {"every claim with its file",
       [](const Line& line, Journal& journal) {
         line.claim_both(journal, "04a1", line.container("pool-a", kSpidA), kSpidA);
         line.claim_both(journal, "04a2", line.container("pool-a", kSpidB), kSpidB);
         // Another line's claim in the same pool, and a claim recorded without its folder.
         line.claim_file(line.container("pool-a", kSpidC), kSpidC, "04c1", kOtherJournal, 5, "station-2");
         const auto id = journal.begin(journal::testing::provision_start("04d1"));
         ASSERT_TRUE(id && journal.claim_container({.operation_id = *id, .spid = kSpidD, .name = "1100-d", .chip_uid = fixtures::chip_uid("04d1")}));
         ASSERT_TRUE(journal.finish(*id, {.result = journal::Result::Success}));
       },
       {},
       "3 1 1 3"},
      {"a claim without its file",
       [](const Line& line, Journal& journal) { line.claim_in_journal(journal, "04a1", line.container("pool-a", kSpidA), kSpidA); },
       {fmt::format("claim-file-missing: container 1097-{0} (SPID {0}): the journal's claim for fob 04a1 (operation 1) has "
                    "no claim file at {{root}}/pool-a/.claims/{0}",
                    kSpidA)},
       "1 0 1 0"},
      {"a claim whose file names another fob",
       [](const Line& line, Journal& journal) {
         const auto folder = line.container("pool-a", kSpidA);
         // Journal and file agree on the SPID and differ in the fob, 04a1 against 04ff. That is
         // reported as one container in two fobs, not as a missing file.
         line.claim_in_journal(journal, "04a1", folder, kSpidA);
         line.claim_file(folder, kSpidA, "04ff", kOtherJournal, 5, "station-2");
       },
       {fmt::format("two-fobs: container 1097-{0} (SPID {0}) is in two fobs: the journal's claim names fob 04a1 "
                    "(operation 1), its claim file {{root}}/pool-a/.claims/{0} names fob 04ff (station station-2, "
                    "journal {1}, operation 5)",
                    kSpidA, kOtherJournal)},
       "1 0 1 1"},
      {"claim files of this journal that it holds no claim of, by any spelling of its path",
       [](const Line& line, Journal& journal) {
         line.claim_both(journal, "04a1", line.container("pool-a", kSpidA), kSpidA);
         // The link leads to the journal under test, so the file for 04b1 claims to be from this
         // journal although the path reads differently. Operations 7 and 8 were never begun here,
         // which makes both claims missing from the journal.
         fs::create_symlink(line.journal_file, line.dir.path() / "link.sqlite");
         line.claim_file(line.container("pool-a", kSpidB), kSpidB, "04b1", (line.dir.path() / "link.sqlite").string(), 7);
         line.claim_file(line.container("pool-a", kSpidC), kSpidC, "04c1",
                         (line.dir.path() / "pool-a" / ".." / "journal.sqlite").string(), 8);
         // Of another journal: not this one's to hold.
         line.claim_file(line.container("pool-a", kSpidD), kSpidD, "04d1", (line.dir.path() / "other.sqlite").string(), 9);
       },
       {fmt::format("journal-claim-missing: container 1098-{0} (SPID {0}): the claim file {{root}}/pool-a/.claims/{0} "
                    "names this journal and fob 04b1 (station station-1, journal {{root}}/link.sqlite, operation 7) but "
                    "the journal holds no claim of it",
                    kSpidB),
        fmt::format("journal-claim-missing: container 1099-{0} (SPID {0}): the claim file {{root}}/pool-a/.claims/{0} "
                    "names this journal and fob 04c1 (station station-1, journal {{root}}/pool-a/../journal.sqlite, "
                    "operation 8) but the journal holds no claim of it",
                    kSpidC)},
       "1 0 1 4"},
      {"a copy claimed from another pool for another fob",
       [](const Line& line, Journal& journal) {
         line.claim_both(journal, "04a1", line.container("pool-a", kSpidA), kSpidA);
         // verify_claim_files is given only the journal, so it can learn of pool-b only through
         // this claim. Without it the copy claimed for 04ff would not be found.
         line.claim_both(journal, "04b1", line.container("pool-b", kSpidB), kSpidB);
         // The same SPID as in pool-a, now in pool-b for another fob. The files are two for
         // container A and one for B, hence the 3 at the end of the counts.
         line.claim_file(line.container("pool-b", kSpidA), kSpidA, "04ff", kOtherJournal, 5, "station-2");
       },
       {fmt::format("two-fobs: container 1097-{0} (SPID {0}) is in two fobs: the journal's claim names fob 04a1, the "
                    "claim file {{root}}/pool-b/.claims/{0} names fob 04ff (station station-2, journal {1}, operation 5)",
                    kSpidA, kOtherJournal)},
       "2 0 2 3"},
      {"a claim file that is no claim",
       [](const Line& line, Journal& journal) {
         const auto folder = line.container("pool-a", kSpidA);
         line.claim_in_journal(journal, "04a1", folder, kSpidA);
         // JSON cut off in the middle. The file exists and is counted, so the problem is an
         // unreadable claim and not a missing one.
         write_text(claims_folder_of(folder) / kSpidA, "{\"spid\": ");
       },
       {fmt::format("claim-file-unreadable: container 1097-{0} (SPID {0}): claim {{root}}/pool-a/.claims/{0}: not a claim "
                    "(a JSON object)",
                    kSpidA)},
       "1 0 1 1"},
      {"a claim taken from the rows of a journal kept before claim files",
       [](const Line& line, Journal& journal) {
         line.claim_in_journal(journal, "04a1", line.container("pool-a", kSpidA), kSpidA);
         SQLite::Database db(line.journal_file.string(), SQLite::OPEN_READWRITE);
         // Marks the claim as taken from older rows. Apart from this the set-up equals that of the
         // missing file above, so the mark alone is what makes the absent file acceptable.
         db.exec("UPDATE container_claims SET from_rows = 1");
       },
       {},
       "1 0 1 0"},
      {"a claim of an operation still running, its file not yet written",
       [](const Line& line, Journal& journal) {
         // Differs from the missing-file case only in the operation left running: the station may
         // still be about to write the file, so nothing is reported.
         line.claim_in_journal(journal, "04a1", line.container("pool-a", kSpidA), kSpidA, /*finished=*/false);
       },
       {},
       "1 0 1 0"},
      {"a file where the claims folder should be",
       [](const Line& line, Journal& journal) {
         const auto folder = line.container("pool-a", kSpidA);
         line.claim_in_journal(journal, "04a1", folder, kSpidA);
         // Puts a plain file at the path of the claims folder. Two problems follow, the claim
         // without its file and the folder that cannot be listed; the folder still counts, with no
         // claim files in it.
         write_text(claims_folder_of(folder), "");
       },
       {fmt::format("claim-file-missing: container 1097-{0} (SPID {0}): the journal's claim for fob 04a1 (operation 1) has "
                    "no claim file at {{root}}/pool-a/.claims/{0}",
                    kSpidA),
        "claims-folder-unreadable: claims folder {root}/pool-a/.claims cannot be listed: Not a directory"},
       "1 0 1 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and journal for each case, so operation ids start again and the expected texts
    // can say "operation 1".
    const Line line;
    {
      // The inner scope closes the writer before the journal is opened read-only, so the check
      // sees what was left on disk.
      Journal writer = journal::testing::open_journal(line.journal_file);
      c.prepare(line, writer);
    }
    const auto journal = Journal::open_read_only(line.journal_file);
    ASSERT_TRUE(journal) << journal.error();
    const auto verified = verify_claim_files(*journal);
    ASSERT_TRUE(verified) << verified.error();
    std::vector<std::string> found, expected;
    for (const auto& problem : verified->problems) found.push_back(fmt::format("{}: {}", claim_problem_name(problem.kind), problem.text));
    for (const auto& problem : c.problems) expected.push_back(with_root(problem, line));
    // Compares whole texts in their order, so a problem too many, a missing one or a changed
    // sequence fails the case.
    EXPECT_EQ(found, expected);
    EXPECT_EQ(fmt::format("{} {} {} {}", verified->claims, verified->unlocated, verified->claims_folders,
                          verified->claim_files),
              c.counts);
  }
}

TEST(ClaimsVerify, AClaimFileNamesItsJournalByTheFileItIs) {
  const fixtures::TempDir dir("vx-claims");
  const fs::path journal = dir.path() / "journal.sqlite";
  write_text(journal, "");
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink(journal, dir.path() / "link.sqlite");
  // A hard link has a path of its own that does not resolve to the journal's, so comparing
  // resolved paths would say no. Only the identity of the file shows that both are one.
  fs::create_hard_link(journal, dir.path() / "hard.sqlite");
  // As empty as the journal itself: equal content does not make it the same file.
  write_text(dir.path() / "other.sqlite", "");
  struct Case {
    std::string named;
    bool names_it;
  };
  const Case cases[] = {
      {journal.string(), true},
      {(dir.path() / "link.sqlite").string(), true},
      {(dir.path() / "hard.sqlite").string(), true},
      {(dir.path() / "sub" / ".." / "journal.sqlite").string(), true},
      {(dir.path() / "other.sqlite").string(), false},
      {(dir.path() / "gone.sqlite").string(), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    EXPECT_EQ(claim_names_journal({.chip_uid = "04a1", .journal = c.named}, journal), c.names_it);
  }
  // A journal that is not found here (a station's path seen from another machine) is named
  // by its path once resolved.
  const fs::path elsewhere = dir.path() / "elsewhere" / "journal.sqlite";
  // Neither path exists, so there is no file to compare. Resolving "sub/../elsewhere" to
  // "elsewhere" makes the two paths equal.
  EXPECT_TRUE(claim_names_journal({.journal = (dir.path() / "sub" / ".." / "elsewhere" / "journal.sqlite").string()},
                                  elsewhere));
  // The same file name in a different folder is not enough for a match.
  EXPECT_FALSE(claim_names_journal({.journal = journal.string()}, elsewhere));
}

}  // namespace
}  // namespace vx::station
