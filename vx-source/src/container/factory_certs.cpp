/*
 * Loads the two certificates shared by the factory's fobs, moving them into the bundle once both
 * have been read and checked.
 */
#include "vx/base/file_read.hpp"
#include "vx/source/container_folder.hpp"
#include "vx/source/container_parsers.hpp"

namespace vx::source {
namespace {

constexpr std::string_view kNotConfigured =
    "certs dir not configured \u2014 set it to the factory certs folder (ica_cert.der + "
    "cms_root_cert.der, e.g. data/static-certs)";

// Content failures get the same wording as read failures: "ICA cert is empty" becomes "certs:
// source I/O error: ICA cert is empty".
std::unexpected<std::string> certs_failure(std::string text) {
  return std::unexpected("certs: " + SourceError{std::move(text)}.text());
}

}  // namespace

std::expected<CertBundle, std::string> load_factory_certs(std::string_view certs_folder_text) {
  // Joined with an empty path, the file names would be looked up in the current directory, so
  // empty text is refused first, without the "certs:" prefix.
  if (certs_folder_text.empty()) return std::unexpected(std::string(kNotConfigured));
  const std::filesystem::path folder(certs_folder_text);

  // Both files are read first, so a missing file is reported even when the other is bad.
  auto ica = read_regular_file(folder / kIcaCertFile, kKeyFileLimit);
  if (!ica) return certs_failure(ica.error().text());
  auto cms_root = read_regular_file(folder / kCmsRootCertFile, kKeyFileLimit);
  if (!cms_root) return certs_failure(cms_root.error().text());

  if (auto checked = check_der_length("ICA cert", *ica); !checked) return certs_failure(checked.error());
  if (auto checked = check_der_length("CMS root cert", *cms_root); !checked) return certs_failure(checked.error());
  return CertBundle{std::move(*ica), std::move(*cms_root)};
}

}  // namespace vx::source
