// Durable writes: a new file is created by one writer only, a replaced file is whole, and a
// link at the file's name is never followed.
#include "vx/base/file_write.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

namespace vx {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FileWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vx-file-write.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileWrite, CreateNewHasExactlyOneWinner) {
  const fs::path file = dir_ / "claim";
  ASSERT_TRUE(write_file_durably(file, "first\n", WriteMode::CreateNew));
  const auto second = write_file_durably(file, "second\n", WriteMode::CreateNew);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(read_text(file), "first\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary left";
}

// Writers racing for one name while a reader looks: one wins, and the reader finds no file or
// the winner's text whole, never an empty or half-written one.
TEST_F(FileWrite, RacingWritersHaveOneWinnerAndReadersNeverSeeHalfAFile) {
  const fs::path file = dir_ / "claim";
  const std::string text(4096, 'c');
  std::atomic<int> winners{0};
  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::ifstream in(file, std::ios::binary);
      if (!in) continue;
      std::stringstream seen;
      seen << in.rdbuf();
      if (seen.str().size() != text.size()) ++partial;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&] {
      if (write_file_durably(file, text, WriteMode::CreateNew)) ++winners;
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(partial.load(), 0);
  EXPECT_EQ(read_text(file), text);
}

TEST_F(FileWrite, ReplaceLeavesTheNewTextWholeAndNoTemporaryBehind) {
  const fs::path file = dir_ / "settings.json";
  ASSERT_TRUE(write_file_durably(file, "old", WriteMode::Replace));
  ASSERT_TRUE(write_file_durably(file, "new text", WriteMode::Replace));
  EXPECT_EQ(read_text(file), "new text");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileWrite, LinksAndMissingFoldersAreRefused) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, dir_ / "link");
  EXPECT_FALSE(write_file_durably(dir_ / "link", "x", WriteMode::CreateNew));
  EXPECT_EQ(read_text(target), "kept");
  EXPECT_FALSE(write_file_durably(dir_ / "missing" / "file", "x", WriteMode::Replace));
  EXPECT_FALSE(sync_folder(dir_ / "missing"));
}

TEST_F(FileWrite, ALinkAtTheTemporaryNameIsNotFollowed) {
  const fs::path file = dir_ / "settings.json";
  const fs::path target = dir_ / "elsewhere";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, dir_ / ("settings.json.tmp-" + std::to_string(::getpid())));
  EXPECT_FALSE(write_file_durably(file, "text", WriteMode::Replace));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_text(target), "kept");
}

TEST_F(FileWrite, ReplacingALinkReplacesTheLinkNotItsTarget) {
  const fs::path target = dir_ / "elsewhere";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, dir_ / "settings.json");
  ASSERT_TRUE(write_file_durably(dir_ / "settings.json", "text", WriteMode::Replace));
  EXPECT_FALSE(fs::is_symlink(dir_ / "settings.json"));
  EXPECT_EQ(read_text(dir_ / "settings.json"), "text");
  EXPECT_EQ(read_text(target), "kept");
}

}  // namespace
}  // namespace vx
