// The bounded reader with what a copied-in folder may hold instead of a key file: a FIFO
// nobody writes, a symbolic link, /dev/zero, a folder, a file over the cap. Each is refused
// at once with its text; a regular file within the cap is read whole.
#include "vx/base/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vx {
namespace {

namespace fs = std::filesystem;

class FileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vx-file-read.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(FileRead, RegularFilesWithinTheCapAreReadWhole) {
  const auto key = write("key", std::string("\x01\x02\x00\x03", 4));
  const auto read = read_regular_file(key, 4);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, (Bytes{1, 2, 0, 3}));
  const auto empty = read_regular_file(write("empty", ""), 4);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(FileRead, AnythingElseIsRefusedAtOnce) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto target = write("target", "key");
  fs::create_symlink(target, dir_ / "link");
  fs::create_symlink("/dev/zero", dir_ / "zero-link");
  fs::create_directory(dir_ / "folder");
  const auto big = write("big", std::string(kKeyFileLimit + 1, 'k'));
  struct Case {
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir_ / "link", "a symbolic link, not followed"},
      {dir_ / "zero-link", "a symbolic link, not followed"},
      {dir_ / "folder", "not a regular file"},
      {big, "larger than 16384 bytes"},
      {dir_ / "absent", "No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto read = read_regular_file(c.path, kKeyFileLimit);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().reason, c.reason) << c.path;
    EXPECT_EQ(read.error().text(), c.path.string() + ": " + c.reason);
  }
}

}  // namespace
}  // namespace vx
