// Reading a fob's container folder ("{fesn}-{spid hash}" holding the IRK, the private key
// and the device certificate) and the factory's certs folder into personalization items.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vx/base/bytes.hpp"
#include "vx/source/provisioning_input.hpp"

namespace vx::source {

inline constexpr std::string_view kIrkFile = "irk_keyfob.key";
inline constexpr std::string_view kPrivateKeyFile = "keyfob_private.der";
inline constexpr std::string_view kDeviceCertFile = "keyfob_public.der";
inline constexpr std::string_view kIcaCertFile = "ica_cert.der";
inline constexpr std::string_view kCmsRootCertFile = "cms_root_cert.der";

// The certificates every fob of the factory gets, DER.
struct CertBundle {
  Bytes ica;
  Bytes cms_root;
};

// The folder's last component ("a/b/" and "a/b/." give "b"); nothing for "/", ".", "..",
// an empty path or a name that is not valid UTF-8.
[[nodiscard]] std::optional<std::string> folder_name(const std::filesystem::path& folder);

// The items of one fob, in the order they are written: private scalar (encrypted), SPID,
// device certificate, ICA certificate, CMS root certificate, IRK. The error is the text of
// the first failure: a bad folder name, "{path}: {system error}", or a content check.
[[nodiscard]] std::expected<std::vector<PersoItem>, std::string> read_container_folder(
    const std::filesystem::path& folder, const CertBundle& certs);

// Reads ica_cert.der and cms_root_cert.der from the folder (both, before checking either)
// and checks that each is a complete DER SEQUENCE. Errors: the not-configured text for an
// empty folder text, otherwise "certs: source I/O error: {what failed}".
[[nodiscard]] std::expected<CertBundle, std::string> load_factory_certs(std::string_view certs_folder_text);

}  // namespace vx::source
