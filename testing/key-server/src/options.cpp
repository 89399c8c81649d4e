/*
 * Fills in the certificate and key paths from one folder and checks a finished set of options
 * before the server uses them. The check stops at the first problem and returns it as text. It
 * looks only at the values and opens no file, so a wrong path shows up later, when the file is
 * loaded.
 */
#include "vx/key_server/options.hpp"

namespace vx::key_server {

void use_pki_folder(ServerOptions& options, const std::filesystem::path& folder) {
  options.ca_cert = folder / "ca.pem";
  options.server_cert = folder / "server.pem";
  options.server_key = folder / "server.key";
  options.signing_key = folder / "signing.key";
  // The ICA key's presence decides for all three fob paths; without it they keep their earlier
  // values.
  if (std::filesystem::exists(folder / "fob-ica.key")) {
    options.fob_root_cert = folder / "fob-root.pem";
    options.fob_ica_cert = folder / "fob-ica.pem";
    options.fob_ica_key = folder / "fob-ica.key";
  }
}

namespace {

// "/api" passes; "", "api", "/api/" and "/" alone do not. Callers append "/..." to the prefix, so
// a trailing slash would double it.
bool is_path_prefix(std::string_view prefix) {
  return !prefix.empty() && prefix.front() == '/' && prefix.back() != '/';
}

}  // namespace

std::expected<void, std::string> check_options(const ServerOptions& options) {
  if (options.ca_cert.empty()) return std::unexpected("no client CA certificate given");
  if (options.server_cert.empty() || options.server_key.empty()) {
    return std::unexpected("no server certificate and key given");
  }
  // Counts the paths that are set: 0 makes the server generate a fob PKI, 3 makes it load one, and
  // 1 or 2 is refused.
  const int fob_paths = static_cast<int>(!options.fob_root_cert.empty()) +
                        static_cast<int>(!options.fob_ica_cert.empty()) + static_cast<int>(!options.fob_ica_key.empty());
  if (fob_paths != 0 && fob_paths != 3) {
    return std::unexpected("fob PKI: give the root certificate, the ICA certificate and the ICA key, or none");
  }
  if (!is_path_prefix(options.iam_prefix) || !is_path_prefix(options.api_prefix) ||
      !is_path_prefix(options.admin_prefix)) {
    return std::unexpected("path prefixes must start with '/' and not end with one");
  }
  // The realm becomes a single segment of the token path.
  if (options.realm.empty() || options.realm.find('/') != std::string::npos) {
    return std::unexpected("realm must be a non-empty name without '/'");
  }
  if (options.key_bundles.empty()) return std::unexpected("no key bundle");
  for (const auto& [name, keys] : options.key_bundles) {
    if (keys.enc.size() != 16 || keys.mac.size() != 16 || keys.dek.size() != 16) {
      return std::unexpected("key bundle '" + name + "': keys must be 16 bytes each");
    }
  }
  return {};
}

}  // namespace vx::key_server
