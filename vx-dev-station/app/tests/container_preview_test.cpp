#include "core/container_preview.hpp"

#include <gtest/gtest.h>

#include "core/station_app.hpp"
#include "vx/base/hex.hpp"
#include "vx/fixtures/container_fixture.hpp"
#include "vx/fixtures/naming.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "vx/fixtures/test_pki.hpp"

namespace vx::app {
namespace {

source::PersoItem item(Bytes tag, std::size_t length, std::uint8_t fill, bool encrypt = false) {
  return {std::move(tag), SecretBytes(Bytes(length, fill)), encrypt};
}

TEST(ContainerPreview, LongValuesAreCutAndKeyMaterialIsNeverShown) {
  const auto long_item = preview_row(item({0xA0, 0x02}, 200, 0xAB));
  EXPECT_EQ(long_item.field, "Device Certificate");
  EXPECT_EQ(long_item.dgi, "a002");
  EXPECT_EQ(long_item.data, hex::encode(Bytes(32, 0xAB)) + "... (200 bytes)");

  const auto short_item = preview_row(item({0xA0, 0x01}, 32, 0x5C));
  EXPECT_EQ(short_item.data, hex::encode(Bytes(32, 0x5C))) << "64 characters: nothing cut";

  const auto key = preview_row(item({0xA0, 0x03}, 32, 0x11, /*encrypt=*/true));
  EXPECT_EQ(key.data, "<redacted, 32 bytes>");
  EXPECT_TRUE(key.encrypted);
  const auto irk = preview_row(item({0xA0, 0x06}, 16, 0x22));
  EXPECT_EQ(irk.field, "BLE IRK");
  EXPECT_EQ(irk.data, "<redacted, 16 bytes>");

  EXPECT_EQ(preview_row(item({0xA0, 0x07}, 2, 0x01)).field, "DGI a007");
}

TEST(ContainerPreview, ReadsARealContainerWithoutKeepingItsSecrets) {
  const fixtures::TempDir dir("vx-preview");
  const auto pki = fixtures::make_certs_folder(dir.path() / "certs");
  ASSERT_TRUE(pki.has_value()) << pki.error();
  const auto container =
      fixtures::make_container_folder(*pki, dir.path(), fixtures::fesn_for_index(1), fixtures::spid_for_index(1));
  ASSERT_TRUE(container.has_value()) << container.error();

  const auto state = refresh_preview(" " + container->folder.string() + " ", pki->certs_dir.string());
  const auto* preview = std::get_if<ContainerPreview>(&state);
  ASSERT_NE(preview, nullptr) << std::get<preview::Error>(state).text;
  EXPECT_EQ(preview->transaction,
            fixtures::container_folder_name(fixtures::fesn_for_index(1), fixtures::spid_for_index(1)));
  EXPECT_EQ(preview->key_version, 0);
  ASSERT_EQ(preview->rows.size(), 6u);
  const std::string scalar = hex::encode(container->scalar.view());
  const std::string irk = hex::encode(container->irk.view());
  for (const auto& row : preview->rows) {
    EXPECT_EQ(row.data.find(scalar.substr(0, 16)), std::string::npos) << row.field;
    EXPECT_EQ(row.data.find(irk.substr(0, 16)), std::string::npos) << row.field;
  }

  EXPECT_EQ(refresh_preview("", "/certs"), PreviewState{preview::None{}});
  EXPECT_EQ(refresh_preview("/fobs/X", "  "), PreviewState{preview::Error{std::string(kCertsNotConfigured)}});
  const auto missing = refresh_preview("/fobs/X", (dir.path() / "absent").string());
  ASSERT_TRUE(std::holds_alternative<preview::Error>(missing));
  EXPECT_TRUE(std::get<preview::Error>(missing).text.starts_with("certs: source I/O error:"))
      << std::get<preview::Error>(missing).text;
}

TEST(ContainerPreview, UseParentOfContainerSetsTheCertificatesFolder) {
  const fixtures::TempDir dir("vx-preview-parent");
  auto [sender, queue] = make_channel<station::NfcMessage>();
  StationOptions options;
  options.nfc_link = NfcLink::from_queue(std::move(queue));
  options.settings_file = dir.path() / "settings.json";
  options.workers = CardWorkers{};
  StationApp app(std::make_shared<log::LogBuffer>(), std::move(options));

  use_parent_of_container(app);
  EXPECT_EQ(app.certs_folder, "") << "no container folder: nothing happens";

  app.container_folder = (dir.path() / "FESN-SPID").string();
  use_parent_of_container(app);
  EXPECT_EQ(app.certs_folder, dir.path().string());
  EXPECT_TRUE(std::holds_alternative<preview::Error>(app.preview)) << "the preview was refreshed";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json")) << "only Browse saves";

  choose_container_folder(app, "/fobs/Y", /*refresh=*/false);
  EXPECT_EQ(load_settings(dir.path() / "settings.json"), (Cfg{"/fobs/Y", dir.path().string(), {}}));
}

}  // namespace
}  // namespace vx::app
