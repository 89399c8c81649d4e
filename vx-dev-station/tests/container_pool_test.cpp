// Which container folder a fob gets, with the uses the production journal would report.
#include "vx/station/container_pool.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <vx/fixtures/temp_dir.hpp>

namespace vx::station {
namespace {

namespace fs = std::filesystem;

class ContainerPoolTest : public ::testing::Test {
 protected:
  fs::path container(const std::string& name) {
    const fs::path folder = dir.path() / "pool" / name;
    fs::create_directories(folder);
    std::ofstream(folder / "keyfob_private.der") << "x";
    return folder;
  }
  void used_by(const fs::path& folder, const std::string& uid, const std::string& time = "2026-12-01T08:00:00Z") {
    journal[folder].push_back({uid, time});
  }
  ContainerUses uses() {
    return [this](const fs::path& folder) -> std::expected<std::vector<ContainerUseRecord>, std::string> {
      ++lookups;
      const auto found = journal.find(folder);
      return found == journal.end() ? std::vector<ContainerUseRecord>{} : found->second;
    };
  }
  std::string choose(const fs::path& setting, const std::string& uid, std::optional<std::string> fesn = {}) {
    const auto chosen = choose_container(setting, ContainerFob{uid, std::move(fesn)}, uses());
    return chosen ? chosen->filename().string() : chosen.error();
  }

  fixtures::TempDir dir{"vx-pool"};
  std::map<fs::path, std::vector<ContainerUseRecord>> journal;
  int lookups = 0;
};

TEST_F(ContainerPoolTest, FolderOfContainers) {
  const fs::path a = container("0000000001-aa");
  const fs::path b = container("0000000002-bb");
  container("0000000003-cc");
  const fs::path pool = dir.path() / "pool";
  fs::create_symlink(a, pool / "0000000000-link");

  EXPECT_EQ(choose(pool, "04aa"), "0000000001-aa") << "first unused in name order, never a link";
  used_by(a, "04aa");
  EXPECT_EQ(choose(pool, "04aa"), "0000000001-aa") << "a fob keeps the folder of its earlier try";
  EXPECT_EQ(choose(pool, "04bb"), "0000000002-bb");
  EXPECT_EQ(choose(pool, "04cc", "0000000003"), "0000000003-cc") << "the folder named for the fob's FESN";
  EXPECT_EQ(choose(pool, "04cc", "0000000009"), "no container folder for fob 0000000009 in " + pool.string());
  used_by(b, "04bb", "2026-12-01T09:30:00Z");
  EXPECT_EQ(choose(pool, "04dd", "0000000002"),
            "container 0000000002-bb was already written to fob 04bb on 2026-12-01T09:30:00Z");
  used_by(pool / "0000000003-cc", "04cc");
  EXPECT_EQ(choose(pool, "04dd"), "No unused container folder left in " + pool.string());
}

TEST_F(ContainerPoolTest, OneContainerFolder) {
  const fs::path one = container("0000000007-ab");
  EXPECT_EQ(choose(one, "04aa", "0000000007"), "0000000007-ab");
  EXPECT_EQ(choose(one, "04aa", "0000000008"), "container 0000000007-ab is for fob 0000000007, this fob is 0000000008");
  used_by(one, "04aa", "2026-12-02T10:00:00Z");
  EXPECT_EQ(choose(one, "04aa"), "0000000007-ab") << "the fob it went to may have it again";
  EXPECT_EQ(choose(one, "04bb"), "container 0000000007-ab was already written to fob 04aa on 2026-12-02T10:00:00Z");
}

TEST_F(ContainerPoolTest, NamesWithoutFesnsAndUnreadableFolders) {
  container("alpha");
  container("beta");
  const fs::path pool = dir.path() / "pool";
  EXPECT_EQ(choose(pool, "04aa", "0000000001"), "alpha") << "names without FESNs: the next unused one";
  EXPECT_TRUE(choose(dir.path() / "missing", "04aa").starts_with("container folders: ")) << choose(dir.path() / "missing", "04aa");
  const auto failing = [](const fs::path&) -> std::expected<std::vector<ContainerUseRecord>, std::string> {
    return std::unexpected(std::string("production journal unavailable: database is locked"));
  };
  EXPECT_EQ(choose_container(pool, ContainerFob{"04aa", std::nullopt}, failing).error(),
            "production journal unavailable: database is locked");
}

}  // namespace
}  // namespace vx::station
