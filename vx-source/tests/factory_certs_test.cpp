/*
 * Checks how the two factory certificates are loaded from a folder and how each failure is worded.
 * Every test writes small DER-like byte strings into its own temporary folder, calls
 * load_factory_certs on the path and compares either the bytes or the exact error text. An unset
 * path has its own message, while file and format failures share one prefix.
 */
#include "folder_builder.hpp"
#include "vx/source/container_folder.hpp"

namespace vx::source {
namespace {

using testing::bytes;
using testing::FolderTest;
using testing::write_file;

using FactoryCerts = FolderTest;

TEST_F(FactoryCerts, EmptyFolderTextSaysWhatToConfigure) {
  const auto loaded = load_factory_certs("");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(),
            "certs dir not configured \xE2\x80\x94 set it to the factory certs folder "
            "(ica_cert.der + cms_root_cert.der, e.g. data/static-certs)");
}

TEST_F(FactoryCerts, LoadsBothCertificates) {
  write_file(temp.path() / kIcaCertFile, bytes("3003010203"));
  // The long length form: 82 announces two length bytes, 0004 declares four content bytes, and
  // with the four header bytes that makes the file's eight.
  write_file(temp.path() / kCmsRootCertFile, bytes("30820004aabbccdd"));
  const auto loaded = load_factory_certs(temp.path().string());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->ica, bytes("3003010203"));
  EXPECT_EQ(loaded->cms_root, bytes("30820004aabbccdd"));
}

// Both files are read before either is checked: a missing file wins over a bad one.
TEST_F(FactoryCerts, ReportsTheFirstFailureWithItsPrefix) {
  const std::string dir = temp.path().string();
  const struct {
    const char* what;
    // nullopt leaves the file out, while an empty Bytes writes a file of zero length; the two give
    // different errors. In the truncated case 82 0100 declares 256 content bytes, plus 4 of header
    // makes 260, against 5 on disk.
    std::optional<Bytes> ica;
    std::optional<Bytes> cms_root;
    std::string error;
  } cases[] = {
      {"folder empty", std::nullopt, std::nullopt, dir + "/ica_cert.der: No such file or directory"},
      {"root missing, ICA malformed", bytes("0000"), std::nullopt,
       dir + "/cms_root_cert.der: No such file or directory"},
      {"root missing, ICA empty", Bytes{}, std::nullopt, dir + "/cms_root_cert.der: No such file or directory"},
      {"ICA missing, root good", std::nullopt, bytes("3000"), dir + "/ica_cert.der: No such file or directory"},
      {"both malformed", bytes("0000"), Bytes{}, "ICA cert does not start with DER SEQUENCE tag (0x30)"},
      {"ICA empty", Bytes{}, bytes("3000"), "ICA cert is empty"},
      {"root truncated", bytes("3000"), bytes("30820100aa"),
       "CMS root cert DER length mismatch: declared 260 bytes, actual 5 bytes (truncated?)"},
      {"root not a SEQUENCE", bytes("3000"), bytes("a000"),
       "CMS root cert does not start with DER SEQUENCE tag (0x30)"},
  };
  for (const auto& c : cases) {
    // All cases share one folder, so the files of the previous case must go first. Removing a file
    // that isn't there is not an error.
    std::filesystem::remove(temp.path() / kIcaCertFile);
    std::filesystem::remove(temp.path() / kCmsRootCertFile);
    if (c.ica) write_file(temp.path() / kIcaCertFile, *c.ica);
    if (c.cms_root) write_file(temp.path() / kCmsRootCertFile, *c.cms_root);
    const auto loaded = load_factory_certs(dir);
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_EQ(loaded.error(), "certs: source I/O error: " + c.error) << c.what;
  }
}

// A missing folder is reported like an empty one, through the first file that can't be opened.
TEST_F(FactoryCerts, MissingFolderIsAnIoFailure) {
  const std::string dir = (temp.path() / "not-there").string();
  EXPECT_EQ(load_factory_certs(dir).error(),
            "certs: source I/O error: " + dir + "/ica_cert.der: No such file or directory");
}

}  // namespace
}  // namespace vx::source
