/*
 * Reads key profiles from a TOML file, checks them and serves them by OEF ID. The candidates are
 * tried in order and the first file that parses is used whole; files are not merged. profiles()
 * does this once and keeps the result for the life of the process, so set_profiles_file has to
 * come before the first lookup that uses it. A profile holds its three keys either as bytes or as
 * references into a token, and open_key_set turns both forms into the same key set type.
 */
#include "vx/station/dev_profiles.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "vx/base/file_read.hpp"
#include "vx/base/hex.hpp"
#include "vx/base/secret_bytes.hpp"
#include "vx/base/log.hpp"
#include "vx/scp03/pkcs11_uri.hpp"

namespace vx::station {
namespace {

constexpr std::string_view kLog = "vx_dev_station::dev_profile_config";
constexpr const char* kKeys[] = {"label", "oef_id", "s_enc", "s_mac", "s_dek"};
// The order matters: check_profile collects the key texts by it, and the slots in hex_keys and
// token_keys follow it. Changing it in one place alone would put a key into the wrong role without
// an error.
constexpr const char* kKeyNames[] = {"s_enc", "s_mac", "s_dek"};

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Space around the text is dropped before decoding, and 32 hex digits give the 16 bytes asked for.
std::expected<SecretBytes, std::string> key_of(std::string_view text) {
  auto decoded = hex::decode_strict(trim(text));
  if (!decoded) return std::unexpected("hex decode: " + decoded.error());
  SecretBytes key = SecretBytes::take(*decoded);
  if (key.size() != 16) return std::unexpected(std::string("expected 16 bytes"));
  return key;
}

// The three keys as hex, each 16 bytes.
std::expected<HexKeys, std::string> hex_keys(const std::string_view (&texts)[3]) {
  HexKeys keys;
  SecretBytes* slots[] = {&keys.s_enc, &keys.s_mac, &keys.s_dek};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = key_of(texts[i]);
    if (!value) return std::unexpected(value.error());
    *slots[i] = std::move(*value);
  }
  return keys;
}

// The three keys as references into one token, and the module that reaches it.
std::expected<scp03::TokenKeyRefs, std::string> token_keys(const toml::table& table, std::size_t index,
                                                          const std::string_view (&texts)[3]) {
  scp03::TokenKeyRefs refs;
  scp03::Pkcs11Uri* slots[] = {&refs.enc, &refs.mac, &refs.dek};
  std::optional<std::string> module;
  // The setting is optional. When present it becomes the module that a module-path in the URIs
  // must agree with.
  if (const toml::node* named = table.get("pkcs11_module"); named != nullptr) {
    if (!named->is_string()) return std::unexpected(fmt::format("profile {}: `pkcs11_module` must be a string", index));
    module = std::string(trim(named->as_string()->get()));
    // An empty value is refused here, not treated as if the setting were absent.
    if (module->empty() || module->front() != '/') {
      return std::unexpected(fmt::format("profile {}: `pkcs11_module` must be an absolute file name", index));
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    auto uri = scp03::parse_pkcs11_uri(trim(texts[i]));
    if (!uri) return std::unexpected(fmt::format("profile {}: `{}`: {}", index, kKeyNames[i], uri.error()));
    if (uri->module_path) {
      // The first module named, by the setting or by a URI, is the one later URIs are held to.
      // With no setting, s_mac naming /a.so and s_dek naming /b.so fails at s_dek; a URI without a
      // module-path is accepted.
      if (module && *module != *uri->module_path) {
        return std::unexpected(fmt::format("profile {}: the PKCS#11 modules it names differ", index));
      }
      module = uri->module_path;
    }
    *slots[i] = std::move(*uri);
  }
  if (!module) {
    return std::unexpected(
        fmt::format("profile {}: no PKCS#11 module: set `pkcs11_module` or the URIs' module-path", index));
  }
  // Comparing the first key with the other two is enough to put all three in one token.
  if (!refs.enc.same_token(refs.mac) || !refs.enc.same_token(refs.dek)) {
    return std::unexpected(fmt::format("profile {}: the three keys must be in one token", index));
  }
  refs.module = std::move(*module);
  return refs;
}

// All five keys are checked for presence and type before anything is read, because the text lambda
// below dereferences the nodes without a test of its own.
std::expected<KeyProfile, std::string> check_profile(const toml::table& table, std::size_t index) {
  for (const char* key : kKeys) {
    if (!table.contains(key)) return std::unexpected(fmt::format("profile {}: missing key `{}`", index, key));
    if (!table.get(key)->is_string()) return std::unexpected(fmt::format("profile {}: `{}` must be a string", index, key));
  }
  auto text = [&](const char* key) { return std::string_view(table.get(key)->as_string()->get()); };

  KeyProfile profile;
  profile.label = std::string(text("label"));
  // Exactly two bytes are accepted: "0102" becomes {0x01, 0x02}, and "01" is refused with its size
  // in the message.
  auto oef = hex::decode_strict(trim(text("oef_id")));
  if (!oef) return std::unexpected("OEF ID hex: " + oef.error());
  if (oef->size() != 2) return std::unexpected(fmt::format("OEF ID must be 2 bytes, got {}", oef->size()));
  profile.oef_id = {(*oef)[0], (*oef)[1]};
  const std::string_view keys[3] = {text(kKeyNames[0]), text(kKeyNames[1]), text(kKeyNames[2])};
  const auto in_token = [](std::string_view key) { return scp03::is_pkcs11_uri(trim(key)); };
  // Counts the references among the three keys: 0 means all hex, 3 means all in a token, and 1 or
  // 2 is a mixture that is refused.
  const std::size_t references = static_cast<std::size_t>(std::count_if(std::begin(keys), std::end(keys), in_token));
  if (references == 0) {
    auto hex = hex_keys(keys);
    if (!hex) return std::unexpected(hex.error());
    profile.keys = std::move(*hex);
    return profile;
  }
  if (references != 3) {
    return std::unexpected(fmt::format("profile {}: its keys are all hex or all pkcs11: references", index));
  }
  auto refs = token_keys(table, index, keys);
  if (!refs) return std::unexpected(refs.error());
  profile.keys = std::move(*refs);
  return profile;
}

// The file's text; nothing when it is not there (an empty reason), or why it cannot be read.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path, kConfigFileLimit);
  if (!bytes) {
    // The reason is a message text, so a missing file is recognised by comparing it with the
    // system's own wording for ENOENT.
    if (bytes.error().reason == std::system_category().message(ENOENT)) return std::unexpected(std::string());
    return std::unexpected(bytes.error().text());
  }
  std::string text(bytes->begin(), bytes->end());
  // The file may hold keys in hex, so the byte buffer is wiped once its content has been copied.
  wipe(*bytes);
  return text;
}

}  // namespace

// One bad profile fails the whole text, so a caller gets the full set or none of it. An empty
// `profiles` array is accepted and gives an empty set. Profiles with the same OEF ID are all kept,
// in file order.
std::expected<ProfileSet, std::string> parse_profiles(std::string_view toml_text) {
  toml::table document;
  try {
    document = toml::parse(toml_text);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return std::unexpected(fmt::format("{} at line {} column {}", error.description(), where.line, where.column));
  }
  const toml::node* node = document.get("profiles");
  if (node == nullptr) return std::unexpected(std::string("missing array of tables `profiles`"));
  const toml::array* entries = node->as_array();
  if (entries == nullptr) return std::unexpected(std::string("`profiles` must be an array of tables"));
  ProfileSet set;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const toml::table* table = entries->get(i)->as_table();
    if (table == nullptr) return std::unexpected(fmt::format("profile {}: not a table", i));
    auto profile = check_profile(*table, i);
    if (!profile) return std::unexpected(profile.error());
    set.push_back(std::move(*profile));
  }
  return set;
}

// A file that isn't there is skipped silently. One that can't be read or parsed is logged and its
// reason collected, then the next candidate is tried; the reasons appear only in the final error,
// after the list of places looked in.
std::expected<ProfileFile, std::string> read_profile_file(std::span<const std::filesystem::path> candidates) {
  std::string passed_over;
  for (const auto& path : candidates) {
    auto text = read_file(path);
    if (!text) {
      if (text.error().empty()) continue;
      log::warn(kLog, "{}", text.error());
      passed_over += "; " + text.error();
      continue;
    }
    auto set = parse_profiles(*text);
    if (set) {
      const auto in_token = std::count_if(set->begin(), set->end(), [](const KeyProfile& p) { return p.token_keys() != nullptr; });
      log::info(kLog, "loaded {} key profile(s) from {} ({} with keys in a token)", set->size(), path.string(), in_token);
      // The search ends here even if the file holds no profiles.
      return ProfileFile{path, std::move(*set)};
    }
    log::warn(kLog, "failed to parse {}: {}", path.string(), set.error());
    passed_over += fmt::format("; {}: {}", path.string(), set.error());
  }
  std::string looked;
  for (const auto& path : candidates) looked += (looked.empty() ? "" : ", ") + path.string();
  return std::unexpected(fmt::format("no key profiles file could be read (looked for {}){}",
                                     looked.empty() ? std::string("none") : looked, passed_over));
}

// Turns a failed load into a warning and an empty set, so later lookups find nothing instead of
// the program stopping.
ProfileSet load_profile_set(std::span<const std::filesystem::path> candidates) {
  auto file = read_profile_file(candidates);
  if (file) return std::move(file->set);
  log::warn(kLog, "{}; no key profiles are available", file.error());
  return {};
}

namespace {

// Guards the file name below, which set_profiles_file writes and profile_candidates() reads.
std::mutex g_profiles_file_mutex;
std::optional<std::filesystem::path> g_profiles_file;

}  // namespace

std::vector<std::filesystem::path> profile_candidates(ProgramPlace place,
                                                      const std::optional<std::filesystem::path>& named) {
  // A named file is the sole candidate: if it is missing or broken, the default places are not
  // tried in its stead.
  if (named) return {*named};
  if (place == ProgramPlace::Installed) return {std::filesystem::path(kSystemConfigDir) / "dev_profiles.toml"};
  return {std::filesystem::path("./data/dev_profiles.toml"),
          std::filesystem::path(VX_WORKSPACE_DATA_DIR) / "dev_profiles.toml"};
}

std::vector<std::filesystem::path> profile_candidates() {
  std::lock_guard lock(g_profiles_file_mutex);
  return profile_candidates(program_place(), g_profiles_file);
}

// Affects later calls of profile_candidates(); a set already loaded by profiles() stays as it is.
void set_profiles_file(std::filesystem::path file) {
  std::lock_guard lock(g_profiles_file_mutex);
  g_profiles_file = std::move(file);
}

const ProfileSet& profiles() {
  // A static local is initialised once, even with several threads calling. An empty set from a
  // failed load is kept as well, so a file corrected afterwards isn't seen until the process
  // starts again.
  static const ProfileSet set = [] {
    const auto candidates = profile_candidates();
    return load_profile_set(candidates);
  }();
  return set;
}

std::optional<KeyProfile> find_profile(const OefId& oef_id) { return find_profile(profiles(), oef_id); }

// The first match wins when several profiles share an OEF ID. The result is a clone, so the
// caller's keys don't depend on the set.
std::optional<KeyProfile> find_profile(const ProfileSet& set, const OefId& oef_id) {
  for (const auto& profile : set) {
    if (profile.oef_id == oef_id) return profile.clone();
  }
  return std::nullopt;
}

// A profile without hex keys must hold token references, because the second return dereferences
// them untested. open_key_set relies on the same rule.
KeyProfile KeyProfile::clone() const {
  if (const HexKeys* hex = hex_keys()) return {label, oef_id, hex->clone()};
  return {label, oef_id, *token_keys()};
}

// Hex keys are cloned, leaving the profile's own copy in place. Token references are opened
// through the process-wide TokenAccess, which is the one branch that can return an error.
std::expected<std::unique_ptr<scp03::StaticKeySet>, std::string> open_key_set(const KeyProfile& profile) {
  std::unique_ptr<scp03::StaticKeySet> keys;
  if (const HexKeys* hex = profile.hex_keys()) {
    keys = std::make_unique<scp03::MemoryKeySet>(hex->s_enc.clone(), hex->s_mac.clone(), hex->s_dek.clone());
  } else {
    auto opened = scp03::TokenAccess::process().open(*profile.token_keys());
    if (!opened) return std::unexpected(opened.error().text());
    keys = std::move(*opened);
  }
  keys->set_label(profile.label);
  return keys;
}

// Because a failed load ends as an empty set, this message also appears when no profiles file
// could be read at all.
std::expected<KeyProfile, std::string> load_a73c_profile() {
  auto profile = find_profile(kA73cOefId);
  if (!profile) return std::unexpected(std::string("A73C profile not found in dev_profiles.toml"));
  return std::move(*profile);
}

}  // namespace vx::station
