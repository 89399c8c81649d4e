/*
 * Checks folder reading against real folders that the fixture builds: one good folder must give
 * exact items, and damaged copies must give exact error texts. Several cases carry two faults at
 * once, which pins the order of the steps in read_container_folder as well as the wording. A
 * change to that order or to a text has to be matched here.
 */
#include "vx/source/container_folder.hpp"

#include <functional>

#include "folder_builder.hpp"
#include "vx/source/item_tags.hpp"

namespace vx::source {
namespace {

using testing::bytes;
using testing::FolderTest;
using testing::write_file;

Bytes tag(const ItemTag& t) { return Bytes(t.begin(), t.end()); }

// Covers trailing separators and ".", which are skipped, and "..", which is not skipped but
// refused. The name with C3 A9 is valid UTF-8 and is kept; FF FE is not and gives nothing.
TEST(FolderName, IsTheLastComponentThatNamesSomething) {
  const struct {
    std::filesystem::path path;
    std::optional<std::string> name;
  } cases[] = {
      {"/data/fobs/0001-abc", "0001-abc"},
      {"0001-abc", "0001-abc"},
      {"/data/fobs/0001-abc/", "0001-abc"},
      {"/data/fobs/0001-abc/.", "0001-abc"},
      {"/data/caf\xC3\xA9", "caf\xC3\xA9"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"/data/..", std::nullopt},
      {"/data/\xFF\xFE", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_name(c.path), c.name) << c.path;
}

// The certificates are the smallest useful ones: 30 03 and three content bytes, so the declared 3
// + 2 equals the file's 5 bytes. Different filler bytes (0e, 0c, 0d) would show up two swapped
// certificates.
TEST_F(FolderTest, GoodFolderGivesTheSixItemsInOrder) {
  const auto folder = good_container();
  const auto items = read_container_folder(folder, certs);
  ASSERT_TRUE(items.has_value()) << items.error();
  const struct {
    ItemTag tag;
    std::string value_hex;
    bool encrypt;
  } expected[] = {
      {kTagPrivateKey, testing::fake_scalar_hex(), true},
      {kTagSpid, hex::encode(ByteView(reinterpret_cast<const std::uint8_t*>(testing::kSpid), 40)), false},
      {kTagDeviceCertificate, "30030e0e0e", false},
      {kTagIcaCertificate, "30030c0c0c", false},
      {kTagCmsRootCertificate, "30030d0d0d", false},
      {kTagBleIrk, testing::kIrkHex, false},
  };
  // Fatal on a mismatch, because the loop below indexes `expected` by the number of items read.
  ASSERT_EQ(items->size(), std::size(expected));
  for (std::size_t i = 0; i < items->size(); ++i) {
    const PersoItem& item = (*items)[i];
    EXPECT_EQ(item.tag, tag(expected[i].tag)) << i;
    EXPECT_EQ(hex::encode(item.value.view()), expected[i].value_hex) << item_display_name(item.tag);
    EXPECT_EQ(item.encrypt, expected[i].encrypt) << item_display_name(item.tag);
  }
}

TEST_F(FolderTest, SpidIsTakenAsWrittenAndTrailingSeparatorsDoNotMatter) {
  // Forty digits with upper case letters, which must come back without being lowered.
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233";
  // Two dashes in front: only the text after the last one is the hash.
  const auto folder = good_container("7-x-" + upper);
  // The added separator gives the path an empty last component, which folder_name passes over.
  const auto items = read_container_folder(folder.string() + "/", certs);
  ASSERT_TRUE(items.has_value()) << items.error();
  // Index 1, since the private scalar is written ahead of the SPID.
  const auto& spid = (*items)[1].value;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(spid.data()), spid.size()), upper);
}

// Each case breaks a good folder in one way; the first failing step decides the text.
TEST_F(FolderTest, FirstFailureEndsTheReadWithItsText) {
  using Path = std::filesystem::path;
  const struct {
    const char* what;
    std::function<void(const Path&)> damage;
    // Takes the folder because many of the texts quote the full path of the file that failed.
    std::function<std::string(const Path&)> error;
  } cases[] = {
      {"IRK file missing", [](const Path& f) { std::filesystem::remove(f / kIrkFile); },
       [](const Path& f) { return (f / kIrkFile).string() + ": No such file or directory"; }},
      {"IRK path is a folder",
       [](const Path& f) {
         std::filesystem::remove(f / kIrkFile);
         // On Linux a folder can be opened for reading, so the refusal has to come from a check of
         // the file type.
         std::filesystem::create_directory(f / kIrkFile);
       },
       [](const Path& f) { return (f / kIrkFile).string() + ": not a regular file"; }},
      {"private key is a FIFO nobody writes: refused at once",
       [](const Path& f) {
         // A plain open of a FIFO for reading waits for a writer, so a reader that did not guard
         // against this would hang the test.
         std::filesystem::remove(f / kPrivateKeyFile);
         // A failed ASSERT leaves only this lambda; the test itself would go on to read the
         // folder.
         ASSERT_EQ(::mkfifo((f / kPrivateKeyFile).c_str(), 0600), 0);
       },
       [](const Path& f) { return (f / kPrivateKeyFile).string() + ": not a regular file"; }},
      {"device certificate is a link to /dev/zero",
       [](const Path& f) {
         // /dev/zero has no end, so a reader that followed the link could not finish by reaching
         // the end of the file.
         std::filesystem::remove(f / kDeviceCertFile);
         std::filesystem::create_symlink("/dev/zero", f / kDeviceCertFile);
       },
       [](const Path& f) { return (f / kDeviceCertFile).string() + ": a symbolic link, not followed"; }},
      {"IRK not UTF-8", [](const Path& f) { write_file(f / kIrkFile, bytes("ff4141")); },
       [](const Path& f) { return (f / kIrkFile).string() + ": not valid UTF-8 text"; }},
      {"IRK of 15 bytes, private key missing too",
       [](const Path& f) {
         // Twenty Base64 characters without padding give 20 / 4 * 3 = 15 bytes; the line end is
         // trimmed first.
         write_file(f / kIrkFile, std::string_view("AAAAAAAAAAAAAAAAAAAA\n"));
         std::filesystem::remove(f / kPrivateKeyFile);
       },
       [](const Path&) { return std::string("IRK must be 16 bytes, got 15"); }},
      {"IRK not Base64", [](const Path& f) { write_file(f / kIrkFile, std::string_view("not base64!!\n")); },
       [](const Path&) { return std::string("base64 decode: invalid symbol 0x20 at offset 3"); }},
      {"private key missing, device cert missing too",
       [](const Path& f) {
         // Both files are gone, and the text must name the private key, which is read first.
         std::filesystem::remove(f / kPrivateKeyFile);
         std::filesystem::remove(f / kDeviceCertFile);
       },
       [](const Path& f) { return (f / kPrivateKeyFile).string() + ": No such file or directory"; }},
      {"private key without scalar, device cert empty",
       [](const Path& f) {
         // 64 bytes are enough for the scan to run, but they hold no 04 20. The empty certificate
         // must not be reported, as the scalar is looked for first.
         write_file(f / kPrivateKeyFile, Bytes(64, 0x30));
         write_file(f / kDeviceCertFile, Bytes{});
       },
       [](const Path&) { return std::string("could not find EC scalar (04 20) in private key DER"); }},
      {"device cert missing", [](const Path& f) { std::filesystem::remove(f / kDeviceCertFile); },
       [](const Path& f) { return (f / kDeviceCertFile).string() + ": No such file or directory"; }},
      {"device cert empty", [](const Path& f) { write_file(f / kDeviceCertFile, Bytes{}); },
       [](const Path&) { return std::string("device cert is empty"); }},
      {"device cert not a SEQUENCE", [](const Path& f) { write_file(f / kDeviceCertFile, bytes("0403010203")); },
       [](const Path&) { return std::string("device cert does not start with DER SEQUENCE tag (0x30)"); }},
      {"device cert truncated", [](const Path& f) { write_file(f / kDeviceCertFile, bytes("3082010000")); },
       [](const Path&) {
         // 30 82 01 00 declares 256 + 4 = 260 bytes, while the file has five.
         return std::string("device cert DER length mismatch: declared 260 bytes, actual 5 bytes (truncated?)");
       }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each case damages its own folder. The index stands before the last dash, so the hash in the
    // name stays valid.
    const auto folder = good_container("case" + std::to_string(i) + "-" + testing::kSpid);
    cases[i].damage(folder);
    const auto items = read_container_folder(folder, certs);
    // Fatal, since error() may be called only when there is no value.
    ASSERT_FALSE(items.has_value()) << cases[i].what;
    EXPECT_EQ(items.error(), cases[i].error(folder)) << cases[i].what;
  }
}

// None of these folders holds the fob's files, so opening one first would give a system error
// instead of the texts expected here.
TEST_F(FolderTest, NameIsCheckedBeforeAnyFileIsOpened) {
  const struct {
    std::filesystem::path folder;
    std::string error;
  } cases[] = {
      {"/", "container dir has no name"},
      {temp.path() / "\xFF-nothing-here", "container dir has no name"},
      {temp.path() / "missing-0123", "invalid SPID hash: expected 40 hex chars, got '0123'"},
  };
  for (const auto& c : cases) {
    const auto items = read_container_folder(c.folder, certs);
    ASSERT_FALSE(items.has_value()) << c.folder;
    EXPECT_EQ(items.error(), c.error) << c.folder;
  }
  // A good name with nothing behind it fails on the first file.
  const auto missing = temp.path() / (std::string("1-") + testing::kSpid);
  // The IRK is the first file read, so its path is the one in the text.
  EXPECT_EQ(read_container_folder(missing, certs).error(),
            (missing / kIrkFile).string() + ": No such file or directory");
}

}  // namespace
}  // namespace vx::source
