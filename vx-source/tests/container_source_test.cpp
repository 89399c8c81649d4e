#include "vx/source/container_source.hpp"

#include "folder_builder.hpp"
#include "vx/source/post_perso.hpp"

namespace vx::source {
namespace {

using testing::bytes;

const Bytes kUid = bytes("04a1b2c3d4e5f6");

// Three different byte runs, so that a swap of two keys on the way through the source would show
// up.
ChannelKeys channel_keys() {
  return {SecretBytes(bytes("40e2720bc6d720fbbdcaf718e93431c8")),
          SecretBytes(bytes("507a205e86e04bfbd09c013a9c555439")),
          SecretBytes(bytes("6002ab094d4bb494f7276b0dc384c5f5"))};
}

class ContainerSourceTest : public testing::FolderTest {
 protected:
  ContainerSource source_for(const std::filesystem::path& folder) {
    return ContainerSource(folder, certs, kUid, channel_keys(), SecretBytes(bytes("009e604a6e419cd6a010ed980eea3d8a")));
  }
};

TEST_F(ContainerSourceTest, OnlyTheExpectedUidIsServedAndTheFolderIsNotTouchedOtherwise) {
  // The folder does not exist: a UID check that read it first would report a file error.
  ContainerSource source = source_for(temp.path() / "not-there");
  // Near misses: last byte off by one, one byte short, one byte long, empty, and the right bytes
  // reversed.
  for (const char* uid_hex : {"04a1b2c3d4e5f7", "04a1b2c3d4e5", "04a1b2c3d4e5f600", "", "f6e5d4c3b2a104"}) {
    const auto input = source.fetch(bytes(uid_hex));
    ASSERT_FALSE(input.has_value()) << uid_hex;
    EXPECT_EQ(input.error().text(), "source I/O error: UID mismatch") << uid_hex;
  }
  // With the right UID the folder is read, and fails.
  const auto input = source.fetch(kUid);
  ASSERT_FALSE(input.has_value());
  // The complaint is about the folder's name: "there" is what follows the dash in "not-there".
  EXPECT_EQ(input.error().message, "invalid SPID hash: expected 40 hex chars, got 'there'");
}

TEST_F(ContainerSourceTest, FetchBuildsTheWholeInput) {
  const auto folder = good_container();
  ContainerSource source = source_for(folder);
  // Twice: the source keeps its keys after handing out copies.
  for (int round = 0; round < 2; ++round) {
    const auto input = source.fetch(kUid);
    ASSERT_TRUE(input.has_value()) << input.error().text();
    EXPECT_EQ(input->container_name, std::string("0000000042-") + testing::kSpid);
    const auto items = read_container_folder(folder, certs);
    // ASSERT, because the loop below indexes input->items by the other list's size.
    ASSERT_EQ(input->items.size(), items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
      EXPECT_EQ(input->items[i].tag, (*items)[i].tag);
      EXPECT_EQ(hex::encode(input->items[i].value.view()), hex::encode((*items)[i].value.view()));
      EXPECT_EQ(input->items[i].encrypt, (*items)[i].encrypt);
    }
    EXPECT_EQ(input->post_perso, standard_post_perso_commands());
    EXPECT_EQ(hex::encode(input->channel_keys.enc.view()), "40e2720bc6d720fbbdcaf718e93431c8");
    EXPECT_EQ(hex::encode(input->channel_keys.mac.view()), "507a205e86e04bfbd09c013a9c555439");
    EXPECT_EQ(hex::encode(input->channel_keys.s_rmac.view()), "6002ab094d4bb494f7276b0dc384c5f5");
    EXPECT_EQ(hex::encode(input->payload_dek.view()), "009e604a6e419cd6a010ed980eea3d8a");
    EXPECT_EQ(input->key_version, 0);
  }
}

TEST_F(ContainerSourceTest, FolderErrorsBecomeSourceErrors) {
  const auto folder = good_container();
  // The folder name stays valid, so the missing file is what fails.
  std::filesystem::remove(folder / kDeviceCertFile);
  ContainerSource source = source_for(folder);
  const auto input = source.fetch(kUid);
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error().text(),
            "source I/O error: " + (folder / kDeviceCertFile).string() + ": No such file or directory");
}

}  // namespace
}  // namespace vx::source
