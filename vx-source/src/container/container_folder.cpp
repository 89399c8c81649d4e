/*
 * Turns one fob's folder into its ordered list of items and stops at the first failure. The folder
 * name is checked before a file is opened; then the IRK, the private key and the device
 * certificate are read and checked one after the other, so with several faults the order of steps
 * decides which text comes back. The list is built after the last check, so the caller gets all
 * six items or an error.
 */
#include "vx/source/container_folder.hpp"

#include <string_view>

#include "vx/base/file_read.hpp"
#include "vx/source/container_parsers.hpp"
#include "vx/source/item_tags.hpp"
#include "vx/base/text.hpp"

namespace vx::source {
namespace {

Bytes tag_bytes(const ItemTag& tag) { return Bytes(tag.begin(), tag.end()); }

PersoItem item(const ItemTag& tag, ByteView value, bool encrypt = false) {
  return PersoItem{tag_bytes(tag), SecretBytes(value), encrypt};
}

ByteView as_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// The view points into the secret buffer and must not outlive it.
std::string_view as_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Used for the IRK and the private key, whose contents go on as secret bytes; the device
// certificate is read without it.
std::expected<SecretBytes, std::string> read_secret_file(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path, kKeyFileLimit);
  if (!bytes) return std::unexpected(bytes.error().text());
  return SecretBytes::take(*bytes);
}

std::expected<SecretBytes, std::string> read_irk(const std::filesystem::path& path) {
  auto text = read_secret_file(path);
  if (!text) return std::unexpected(text.error());
  // Checked here because irk_from_text does not look at the encoding. This text names the path,
  // while the errors of irk_from_text do not.
  if (!is_valid_utf8(as_text(*text))) return std::unexpected(path.string() + ": not valid UTF-8 text");
  return irk_from_text(as_text(*text));
}

}  // namespace

std::expected<std::vector<PersoItem>, std::string> read_container_folder(const std::filesystem::path& folder,
                                                                         const CertBundle& certs) {
  const auto name = folder_name(folder);
  if (!name) return std::unexpected(std::string("container dir has no name"));
  const auto spid = spid_hash_from_name(*name);
  if (!spid) return std::unexpected(spid.error());

  const auto irk = read_irk(folder / kIrkFile);
  if (!irk) return std::unexpected(irk.error());

  const auto private_key = read_secret_file(folder / kPrivateKeyFile);
  if (!private_key) return std::unexpected(private_key.error());
  const auto scalar = find_ec_scalar(private_key->view());
  if (!scalar) return std::unexpected(scalar.error());

  const auto device_cert = read_regular_file(folder / kDeviceCertFile, kKeyFileLimit);
  if (!device_cert) return std::unexpected(device_cert.error().text());
  if (auto checked = check_der_length("device cert", *device_cert); !checked) {
    return std::unexpected(checked.error());
  }

  std::vector<PersoItem> items;
  items.reserve(6);
  // These calls set the write order, which is not the tag order: A0 03 comes first, then A0 01.
  // Only the scalar is flagged for encryption.
  items.push_back(item(kTagPrivateKey, scalar->view(), true));
  items.push_back(item(kTagSpid, as_bytes(*spid)));
  items.push_back(item(kTagDeviceCertificate, *device_cert));
  items.push_back(item(kTagIcaCertificate, certs.ica));
  items.push_back(item(kTagCmsRootCertificate, certs.cms_root));
  items.push_back(item(kTagBleIrk, irk->view()));
  return items;
}

}  // namespace vx::source
