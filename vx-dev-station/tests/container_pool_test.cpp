// Which container folder a fob gets, and the claims that keep it that fob's alone: on one
// station, through other spellings of the folder, across stations with journals of their own
// and across stations sharing one journal. Real journals and real claim files in a temp folder.
#include "vx/fixtures/uids.hpp"
#include "vx/station/container_pool.hpp"
#include "vx/station/fob_container.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <vx/fixtures/temp_dir.hpp>

#include "vx/journal/journal.hpp"
#include "vx/station/container_claim.hpp"

namespace vx::station {
namespace {

namespace fs = std::filesystem;

std::string spid(char digit) { return std::string(40, digit); }

class ContainerPoolTest : public ::testing::Test {
 protected:
  fs::path container(const std::string& name, const fs::path& in = {}) {
    const fs::path folder = (in.empty() ? dir.path() / "pool" : in) / name;
    fs::create_directories(folder);
    std::ofstream(folder / "keyfob_private.der") << "x";
    return folder;
  }
  std::shared_ptr<journal::Journal> open_journal(const std::string& name) {
    auto opened = journal::Journal::open(dir.path() / name);
    EXPECT_TRUE(opened) << opened.error();
    return std::make_shared<journal::Journal>(std::move(*opened));
  }
  static std::string choose(ContainerPool& pool, const fs::path& setting, const std::string& uid,
                            std::optional<std::string> fesn = {}) {
    const auto chosen = pool.choose(setting, ContainerFob{fixtures::chip_uid(uid), std::move(fesn)});
    return chosen ? chosen->name : chosen.error();
  }
  // Chooses and claims, as a fob that gets its data written does.
  static std::string write(ContainerPool& pool, const fs::path& setting, const std::string& uid,
                           std::optional<std::string> fesn = {}) {
    const auto chosen = pool.choose(setting, ContainerFob{fixtures::chip_uid(uid), std::move(fesn)});
    if (!chosen) return chosen.error();
    if (auto claimed = pool.claim(*chosen, fixtures::chip_uid(uid), std::nullopt); !claimed) return claimed.error().text;
    return chosen->name;
  }

  fixtures::TempDir dir{"vx-pool"};
  fs::path pool_dir = dir.path() / "pool";
};

TEST_F(ContainerPoolTest, FolderOfContainers) {
  container("0000000001-" + spid('a'));
  container("0000000002-" + spid('b'));
  container("0000000003-" + spid('c'));
  container("no-spid-in-this-name");
  fs::create_symlink(pool_dir / ("0000000001-" + spid('a')), pool_dir / ("0000000000-" + spid('0')));
  ContainerPool pool(open_journal("journal.sqlite"));

  EXPECT_EQ(choose(pool, pool_dir, "04aa"), "0000000001-" + spid('a')) << "first in name order, never a link";
  EXPECT_EQ(choose(pool, pool_dir, "04bb"), "0000000002-" + spid('b'))
      << "another fob of this station passes over the one chosen and not yet claimed";
  pool.release(fixtures::chip_uid("04aa"));
  pool.release(fixtures::chip_uid("04bb"));
  EXPECT_EQ(choose(pool, pool_dir, "04bb"), "0000000001-" + spid('a'))
      << "chosen is not used: nothing was written, and the fob's work ended";
  pool.release(fixtures::chip_uid("04bb"));
  EXPECT_EQ(write(pool, pool_dir, "04aa"), "0000000001-" + spid('a'));
  EXPECT_EQ(choose(pool, pool_dir, "04aa"), "0000000001-" + spid('a')) << "a fob keeps the container of its earlier try";
  EXPECT_EQ(write(pool, pool_dir, "04bb"), "0000000002-" + spid('b'));
  EXPECT_EQ(choose(pool, pool_dir, "04cc", "0000000003"), "0000000003-" + spid('c')) << "the one named for its FESN";
  EXPECT_EQ(choose(pool, pool_dir, "04cc", "0000000009"), "no container folder for fob 0000000009 in " + pool_dir.string());
  EXPECT_TRUE(choose(pool, pool_dir, "04dd", "0000000002").starts_with("container 0000000002-" + spid('b') +
                                                                         " was already written to fob 04bb on "));
  EXPECT_EQ(write(pool, pool_dir, "04cc"), "0000000003-" + spid('c'));
  EXPECT_EQ(choose(pool, pool_dir, "04dd"), "No unused container folder left in " + pool_dir.string())
      << "a name without a SPID hash and the claims folder are never handed out";
}

// The readers of one station choose at once: a choice keeps the other fobs away until it is
// claimed, refused or released, and a fob that chooses again keeps only its newest choice.
TEST_F(ContainerPoolTest, AChoiceIsTheFobsUntilItIsClaimedOrReleased) {
  container("1-" + spid('1'));
  container("2-" + spid('2'));
  container("3-" + spid('3'));
  ContainerPool pool(open_journal("journal.sqlite"));
  const auto look_ahead = pool.choose(pool_dir, ContainerFob{});
  ASSERT_TRUE(look_ahead);
  EXPECT_EQ(look_ahead->name, "1-" + spid('1')) << "what the next fob would get";
  EXPECT_EQ(choose(pool, pool_dir, "04a1"), "1-" + spid('1')) << "a look ahead holds nothing";
  EXPECT_EQ(choose(pool, pool_dir, "04a2"), "2-" + spid('2'));
  EXPECT_EQ(choose(pool, pool_dir, "04a1"), "1-" + spid('1')) << "a fob choosing again gets its own choice";
  EXPECT_EQ(write(pool, pool_dir, "04a2"), "2-" + spid('2'));
  EXPECT_EQ(choose(pool, pool_dir, "04a3"), "3-" + spid('3')) << "04a1's choice still stands";
  pool.release(fixtures::chip_uid("04a1"));
  EXPECT_EQ(choose(pool, pool_dir, "04a4"), "1-" + spid('1')) << "released: the first unused one again";
  EXPECT_EQ(write(pool, pool_dir, "04a3"), "3-" + spid('3'));
  {
    FobContainer held(std::shared_ptr<ContainerPool>(&pool, [](ContainerPool*) {}),
                      ContainerFob{fixtures::chip_uid("04a4"), std::nullopt});
  }
  EXPECT_EQ(choose(pool, pool_dir, "04a5"), "1-" + spid('1')) << "a fob's container step ending releases its choice";
}

TEST_F(ContainerPoolTest, OneContainerFolder) {
  const fs::path one = container("0000000007-" + spid('7'));
  ContainerPool pool(open_journal("journal.sqlite"));
  EXPECT_EQ(choose(pool, one, "04aa", "0000000007"), "0000000007-" + spid('7'));
  EXPECT_EQ(choose(pool, one, "04aa", "0000000008"),
            "container 0000000007-" + spid('7') + " is for fob 0000000007, this fob is 0000000008");
  EXPECT_EQ(write(pool, one, "04AA"), "0000000007-" + spid('7'));
  EXPECT_EQ(write(pool, one, "04aa"), "0000000007-" + spid('7')) << "the fob it went to may have it again";
  EXPECT_TRUE(write(pool, one, "04bb").starts_with("container 0000000007-" + spid('7') + " was already written to fob 04aa"));
  // Its claim lies beside it, in the folder that holds it.
  const auto file = read_claim_file(pool_dir / ".claims", spid('7'));
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->chip_uid, "04aa");
}

// The same folders named through a link, with '..' in the path, and as the folder itself: one
// container each, whatever spelling a fob's station used.
TEST_F(ContainerPoolTest, ASpellingOfTheFolderIsTheSameContainer) {
  container("0000000001-" + spid('1'));
  container("0000000002-" + spid('2'));
  container("0000000003-" + spid('3'));
  fs::create_directories(dir.path() / "x");
  fs::create_symlink(pool_dir, dir.path() / "linked-pool");
  ContainerPool pool(open_journal("journal.sqlite"));
  std::set<std::string> given;
  const fs::path spellings[] = {pool_dir, dir.path() / "x" / ".." / "pool", dir.path() / "linked-pool"};
  const char* fobs[] = {"04a1", "04a2", "04a3"};
  for (int i = 0; i < 3; ++i) given.insert(write(pool, spellings[i], fobs[i]));
  EXPECT_EQ(given.size(), 3u);
  for (const auto& name : given) EXPECT_EQ(name.size(), 51u) << name;
  // A single container through a link is the container itself.
  fs::create_symlink(pool_dir / ("0000000001-" + spid('1')), dir.path() / "one-link");
  EXPECT_TRUE(write(pool, dir.path() / "one-link", "04b9").starts_with("container "));
}

// Two stations with journals of their own on one folder: the claim files beside the
// containers decide, also when both chose the same container before either claimed it.
TEST_F(ContainerPoolTest, StationsWithTheirOwnJournalsNeverShareAContainer) {
  container("a-" + spid('a'));
  container("b-" + spid('b'));
  ContainerPool first(open_journal("first.sqlite"));
  ContainerPool second(open_journal("second.sqlite"));
  const auto a = first.choose(pool_dir, ContainerFob{fixtures::chip_uid("04aa"), std::nullopt});
  const auto b = second.choose(pool_dir, ContainerFob{fixtures::chip_uid("04bb"), std::nullopt});
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->name, b->name);
  ASSERT_TRUE(first.claim(*a, fixtures::chip_uid("04aa"), std::nullopt));
  const auto refused = second.claim(*b, fixtures::chip_uid("04bb"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClaimRefusal::Taken);
  EXPECT_EQ(write(second, pool_dir, "04bb"), "b-" + spid('b')) << "the next choice passes the taken one";
  EXPECT_TRUE(write(first, pool_dir, "04cc").starts_with("No unused container folder left"));
}

// Stations sharing one journal, each with its own copy of a folder: the journal's UNIQUE key
// on the SPID refuses the second fob, and its claim file is taken back.
TEST_F(ContainerPoolTest, ACopyOfAFolderIsTheSameContainerInOneJournal) {
  const fs::path copy_dir = dir.path() / "copy";
  container("a-" + spid('a'));
  container("a-" + spid('a'), copy_dir);
  const auto shared = open_journal("line.sqlite");
  ContainerPool first(shared);
  ContainerPool second(shared);
  ASSERT_EQ(write(first, pool_dir, "04aa"), "a-" + spid('a'));
  const auto copy = second.choose(copy_dir, ContainerFob{fixtures::chip_uid("04bb"), std::nullopt});
  EXPECT_FALSE(copy) << "the journal's claims are seen at the choice";
  ContainerPool unaware(nullptr);  // no journal: only the claim files of the copy's folder
  const auto chosen = unaware.choose(copy_dir, ContainerFob{fixtures::chip_uid("04bb"), std::nullopt});
  ASSERT_TRUE(chosen) << chosen.error();
  ContainerPool late(shared);
  const auto refused = late.claim(*chosen, fixtures::chip_uid("04bb"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClaimRefusal::Taken);
  EXPECT_FALSE(fs::exists(copy_dir / ".claims" / spid('a'))) << "the refused claim file is taken back";
}

// A claim file that is no claim (a hostile or broken file on the share) keeps its container
// from every fob, and the search goes on past it.
TEST_F(ContainerPoolTest, AnUnreadableClaimFileKeepsItsContainer) {
  container("a-" + spid('a'));
  container("b-" + spid('b'));
  fs::create_directories(pool_dir / ".claims");
  ContainerPool pool(open_journal("journal.sqlite"));
  EXPECT_EQ(choose(pool, pool_dir, "04aa"), "a-" + spid('a'));
  // Written after the pool was listed: it is read when the search meets it.
  std::ofstream(pool_dir / ".claims" / spid('a')) << "{\"spid\": ";
  EXPECT_EQ(write(pool, pool_dir, "04aa"), "b-" + spid('b'));
  EXPECT_TRUE(choose(pool, pool_dir / ("a-" + spid('a')), "04bb").starts_with("claim ")) << "named alone: why not";
}

TEST_F(ContainerPoolTest, NothingIsHandedOutWithoutAClaim) {
  container("a-" + spid('a'));
  {
    ContainerPool pool(nullptr, "production journal unavailable: database is locked");
    EXPECT_EQ(choose(pool, pool_dir, "04aa"), "production journal unavailable: database is locked");
  }
  ContainerPool pool(open_journal("journal.sqlite"));
  EXPECT_TRUE(choose(pool, dir.path() / "missing", "04aa").starts_with("container folders: "));
  // Where no claim can be written, the container is not handed out: a claims folder that
  // is a file (as root writes anywhere, that stands for a read-only share here).
  std::ofstream(pool_dir / ".claims") << "not a folder";
  const auto chosen = pool.choose(pool_dir, ContainerFob{fixtures::chip_uid("04aa"), std::nullopt});
  ASSERT_TRUE(chosen);
  const auto refused = pool.claim(*chosen, fixtures::chip_uid("04aa"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClaimRefusal::Unavailable);
  EXPECT_EQ(refused.error().text,
            "cannot claim container a-" + spid('a') + ": cannot write " + (pool_dir / ".claims" / spid('a')).string() +
                ": Not a directory; a container is handed out only once its claim is written in " +
                (pool_dir / ".claims").string());
  const auto rows = pool.choose(pool_dir, ContainerFob{fixtures::chip_uid("04bb"), std::nullopt});
  EXPECT_TRUE(rows) << "a refused claim takes nothing";
}

}  // namespace
}  // namespace vx::station
