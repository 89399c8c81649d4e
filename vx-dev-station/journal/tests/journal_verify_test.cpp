// `journal verify`'s checks of the journal file alone: real faults of the file and of its
// records, each in a journal of its own, as rows of one table with one set of assertions.
#include <functional>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/journal_fixture.hpp"
#include "vx/fixtures/uids.hpp"
#include "vx/journal/verify.hpp"

namespace vx::journal {
namespace {

using testing::JournalFolder;

const std::string kSpidA(40, 'a');
const std::string kSpidB(40, 'b');

std::int64_t begin_or_die(Journal& journal, OperationStart start) {
  const auto id = journal.begin(start);
  if (!id) throw std::runtime_error(id.error());
  return *id;
}

// A fob provisioned from a container folder as the flows do it: begun, the container
// claimed (and so marked written), finished.
void provision(Journal& journal, const std::string& chip, const std::string& folder, const std::string& spid) {
  const std::int64_t id = begin_or_die(journal, testing::provision_start(chip, folder));
  const std::string name = std::filesystem::path(folder).filename().string();
  const auto claimed = journal.claim_container({.operation_id = id, .spid = spid, .name = name, .real_path = folder,
                                                .chip_uid = fixtures::chip_uid(chip)});
  if (!claimed || *claimed) throw std::runtime_error("the claim was not taken");
  if (!journal.finish(id, {.result = Result::Success})) throw std::runtime_error("finish");
}

// A fob whose container's data went to it without a claim (a flow that wrote after the
// journal refused the claim, or a key server's container).
void written_without_claim(Journal& journal, OperationStart start) {
  const std::int64_t id = begin_or_die(journal, std::move(start));
  if (!journal.mark_container_written(id) || !journal.finish(id, {.result = Result::Success})) {
    throw std::runtime_error("mark or finish");
  }
}

void with_database(const std::filesystem::path& file, const char* sql) {
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
  db.exec(sql);
}

// Three fobs, each with its own container; one retried (the same fob twice), one that failed
// before its container was written from a folder another fob holds.
void sound_journal(const JournalFolder& folder) {
  Journal journal = folder.open();
  provision(journal, "04a1", "/pool/1001-" + kSpidA, kSpidA);
  provision(journal, "04a1", "/pool/1001-" + kSpidA, kSpidA);
  provision(journal, "04a2", "/pool/1002-" + kSpidB, kSpidB);
  const auto failed = journal.begin(testing::provision_start("04a3", "/pool/1001-" + kSpidA));
  if (!failed || !journal.finish(*failed, {.result = Result::Failed, .failed_at = "scp03"})) throw std::runtime_error("");
}

// Written before claims were kept: two fobs got one folder, and the journal's move to claims
// gave it to the first.
void first_schema_two_fobs(const JournalFolder& folder) {
  SQLite::Database db(folder.file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(testing::kFirstSchemaTables);
  db.exec(fmt::format(R"sql(
    INSERT INTO operations (started_at, station_id, flow, reader, chip_uid, card_uid, source, source_path, spid, fesn, result)
      VALUES ('2026-01-01T08:00:00.000Z', 'old', 'production', 'r', '04aa', '', '1001-{0}', '/pool/1001-{0}', '', '', 'success'),
             ('2026-01-01T08:01:00.000Z', 'old', 'production', 'r', '04bb', '', '1001-{0}', '/pool/1001-{0}', '', '', 'success');
    PRAGMA user_version = 1;
  )sql",
                      std::string(40, 'A')));
  if (!Journal::open(folder.file)) throw std::runtime_error("the journal did not move to claims");
}

// A copy of a claimed folder in another pool went to a second fob although the journal
// refused it the claim.
void copy_to_a_second_fob(const JournalFolder& folder) {
  Journal journal = folder.open();
  provision(journal, "04b1", "/pool-a/2002-" + kSpidB, kSpidB);
  written_without_claim(journal, testing::provision_start("04b2", "/pool-b/2002-" + kSpidB));
}

void folder_without_spid_to_two_fobs(const JournalFolder& folder) {
  Journal journal = folder.open();
  written_without_claim(journal, testing::provision_start("04c1", "/pool/box"));
  written_without_claim(journal, testing::provision_start("04c2", "/pool/box"));
}

void server_container_to_two_fobs(const JournalFolder& folder) {
  Journal journal = folder.open();
  for (const char* chip : {"04d1", "04d2"}) {
    OperationStart start{.flow = Flow::ServerDriven, .reader = "r", .chip_uid = fixtures::chip_uid(chip), .source = "c0ffee-0001 / 7"};
    written_without_claim(journal, start);
  }
}

void claim_of_no_operation(const JournalFolder& folder) {
  sound_journal(folder);
  with_database(folder.file,
                "INSERT INTO container_claims (spid, name, real_path, chip_uid, operation_id, station_id, claimed_at) "
                "VALUES ('cccccccccccccccccccccccccccccccccccccccc', '1003-c', '/pool/1003-c', '04e1', 99, 's', "
                "'2026-01-01T08:00:00.000Z')");
}

void audit_of_no_operation(const JournalFolder& folder) {
  sound_journal(folder);
  with_database(folder.file, "INSERT INTO operation_audits (operation_id, audit_json) VALUES (77, '{}')");
}

// The index on chip UIDs was redefined behind SQLite's back: the entry of the one row no
// longer matches it.
void index_off_its_table(const JournalFolder& folder) {
  {
    Journal journal = folder.open();
    provision(journal, "04f1", "/pool/1001-" + kSpidA, kSpidA);
  }
  with_database(folder.file,
                "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = "
                "'CREATE INDEX operations_by_chip_uid ON operations(card_uid, id)' "
                "WHERE name = 'operations_by_chip_uid'");
}

TEST(JournalVerify, FindsWhatIsWrongWithTheJournal) {
  struct Expected {
    JournalProblemKind kind;
    std::string text;
  };
  struct Case {
    const char* name;
    std::function<void(const JournalFolder&)> prepare;
    std::vector<Expected> problems;
  };
  const Case cases[] = {
      {"a sound journal", sound_journal, {}},
      {"two fobs from one folder before claims were kept",
       first_schema_two_fobs,
       {{JournalProblemKind::TwoFobs, fmt::format("container 1001-{} (SPID {}) went to 2 fobs: 04aa (claim; operation 1), "
                                                  "04bb (operation 2)",
                                                  std::string(40, 'A'), kSpidA)}}},
      {"a copy of a claimed folder to a second fob",
       copy_to_a_second_fob,
       {{JournalProblemKind::TwoFobs, fmt::format("container 2002-{0} (SPID {0}) went to 2 fobs: 04b1 (claim; operation "
                                                  "1), 04b2 (operation 2)",
                                                  kSpidB)}}},
      {"a folder without a SPID to two fobs",
       folder_without_spid_to_two_fobs,
       {{JournalProblemKind::TwoFobs, "container folder /pool/box went to 2 fobs: 04c1 (operation 1), 04c2 (operation 2)"}}},
      {"a key server's container to two fobs",
       server_container_to_two_fobs,
       {{JournalProblemKind::TwoFobs, "key server container c0ffee-0001 went to 2 fobs: 04d1 (operation 1), 04d2 (operation 2)"}}},
      {"a claim of no operation",
       claim_of_no_operation,
       {{JournalProblemKind::ClaimWithoutOperation,
         "claim 3 of container 1003-c (SPID cccccccccccccccccccccccccccccccccccccccc) for fob 04e1 names operation 99, "
         "which the journal does not hold"}}},
      {"an audit record of no operation",
       audit_of_no_operation,
       {{JournalProblemKind::ForeignKey, "operation_audits row 77 refers to a row of operations that the journal does not hold"}}},
      {"an index off its table",
       index_off_its_table,
       {{JournalProblemKind::Integrity, "SQLite integrity check: row 1 missing from index operations_by_chip_uid"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JournalFolder folder;
    c.prepare(folder);
    const auto verified = verify_journal(folder.file);
    ASSERT_TRUE(verified) << verified.error();
    std::vector<std::string> found, expected;
    for (const auto& problem : verified->problems) {
      found.push_back(fmt::format("{}: {}", journal_problem_name(problem.kind), problem.text));
    }
    for (const auto& problem : c.problems) {
      expected.push_back(fmt::format("{}: {}", journal_problem_name(problem.kind), problem.text));
    }
    EXPECT_EQ(found, expected);
  }
}

TEST(JournalVerify, CountsAndClaimsOfASoundJournal) {
  const JournalFolder folder;
  sound_journal(folder);
  const auto verified = verify_journal(folder.file);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->operations, 4u);
  EXPECT_EQ(verified->claims, 2u);

  std::vector<std::string> claims;
  const auto listed = each_claim(folder.file, 0, [&](const ClaimEntry& entry) {
    claims.push_back(fmt::format("{} {} {} {}", entry.claim.seq, entry.claim.chip_uid, entry.claim.real_path,
                                 entry.operation_running));
  });
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, 2u);
  EXPECT_EQ(claims, (std::vector<std::string>{fmt::format("1 04a1 /pool/1001-{} false", kSpidA),
                                              fmt::format("2 04a2 /pool/1002-{} false", kSpidB)}));
  const auto after_first = each_claim(folder.file, 1, [](const ClaimEntry&) {});
  ASSERT_TRUE(after_first) << after_first.error();
  EXPECT_EQ(*after_first, 1u);

  const auto missing = verify_journal(folder.dir.path() / "elsewhere.sqlite");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fmt::format("no production journal at {}", (folder.dir.path() / "elsewhere.sqlite").string()));
  EXPECT_FALSE(std::filesystem::exists(folder.dir.path() / "elsewhere.sqlite"));
}

}  // namespace
}  // namespace vx::journal
