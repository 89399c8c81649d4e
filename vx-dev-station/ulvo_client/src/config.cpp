/*
 * Reads the station's TOML configuration into a UlvoConfig and derives the HTTP client's settings
 * from it. load_ulvo_config reads the file, parse_ulvo_config parses the text, and read_document
 * and then read_prefix fill the fields, stopping at the first fault. The seed prefix is a secret:
 * its string is wiped inside the parsed table and the file's bytes are wiped after parsing, so a
 * new step must not leave another copy behind.
 */
#include "vx/ulvo/config.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "vx/base/file_read.hpp"

namespace vx::ulvo {
namespace {

using Result = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Every lookup names the key the way the file spells it, with its table in front.
class TableReader {
 public:
  // Keeps a reference to the table and a view of the prefix, so both must outlive the reader.
  TableReader(const toml::table& table, std::string_view prefix) : table_(table), prefix_(prefix) {}

  // An absent optional key leaves out as it was, so the field keeps its default. A key that is
  // present with the wrong type is an error even when it is optional.
  Result text(std::string_view key, std::string& out, bool required) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return required ? fail(missing(key)) : Result{};
    const auto* value = node->as_string();
    if (value == nullptr) return fail(fmt::format("`{}{}` must be a string", prefix_, key));
    out = value->get();
    return {};
  }

  Result unsigned_integer(std::string_view key, std::uint64_t& out) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return fail(missing(key));
    const auto* value = node->as_integer();
    // Negative values are refused before the cast, which would turn -1 into 2^64 - 1. A float such
    // as 5000.0 is no integer node and is refused too.
    if (value == nullptr || value->get() < 0) {
      return fail(fmt::format("`{}{}` must be a non-negative integer", prefix_, key));
    }
    out = static_cast<std::uint64_t>(value->get());
    return {};
  }

  // The key is optional: when it is absent, out keeps the value the caller gave it.
  Result boolean(std::string_view key, bool& out) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    const auto* value = node->as_boolean();
    if (value == nullptr) return fail(fmt::format("`{}{}` must be a boolean", prefix_, key));
    out = value->get();
    return {};
  }

 private:
  [[nodiscard]] std::string missing(std::string_view key) const {
    return fmt::format("missing key `{}{}`", prefix_, key);
  }

  const toml::table& table_;
  std::string_view prefix_;
};

Result read_section(const toml::table& document, UlvoSection& out) {
  const toml::node* node = document.get("ulvo");
  if (node == nullptr) return fail("missing table `ulvo`");
  const toml::table* table = node->as_table();
  if (table == nullptr) return fail("`ulvo` must be a table");
  const TableReader reader(*table, "ulvo.");
  if (auto r = reader.text("url", out.url, true); !r) return r;
  if (auto r = reader.text("station_id", out.station_id, false); !r) return r;
  if (auto r = reader.text("container_type_id", out.container_type_id, false); !r) return r;
  if (auto r = reader.text("key_bundle_type", out.key_bundle_type, false); !r) return r;
  return {};
}

Result read_document(const toml::table& document, UlvoConfig& out) {
  const TableReader reader(document, "");
  // The list's elements are const copies, so it carries pointers to the fields; writing through
  // *slot reaches the config. Its order decides which missing key is reported first.
  for (auto [key, slot] : {std::pair{"iam_base_url", &out.iam_base_url}, std::pair{"iam_client_id", &out.iam_client_id},
                           std::pair{"iam_realm", &out.iam_realm},
                           std::pair{"ca_certificate_path", &out.ca_certificate_path},
                           std::pair{"client_certificate_path", &out.client_certificate_path},
                           std::pair{"client_key_path", &out.client_key_path}}) {
    if (auto r = reader.text(key, *slot, true); !r) return r;
  }
  if (auto r = reader.unsigned_integer("http_timeout_ms", out.http_timeout_ms); !r) return r;
  if (auto r = reader.boolean("accept_invalid_certs", out.accept_invalid_certs); !r) return r;
  if (auto r = reader.boolean("trust_system_roots", out.trust_system_roots); !r) return r;
  if (auto r = reader.text("signing_pubkey_path", out.signing_pubkey_path, false); !r) return r;
  return read_section(document, out.ulvo);
}

// The prefix is checked after the rest so that a broken file reports its TOML fault first.
Result read_prefix(toml::table& document, UlvoConfig& out) {
  toml::node* node = document.get("seed_derivation_prefix");
  if (node == nullptr) {
    return fail("seed_derivation_prefix: missing; set it to the 32 hex digits shared with the key server");
  }
  auto* value = node->as_string();
  if (value == nullptr) return fail("seed_derivation_prefix: must be a string of 32 hex digits");
  // A reference, so that the cleanse below clears the table's own string and not a copy. This is
  // why the document is not const here.
  std::string& text = value->get();
  auto prefix = parse_seed_prefix(text);
  // Wiped before the result is looked at, so a malformed prefix is cleared as well.
  OPENSSL_cleanse(text.data(), text.size());
  if (!prefix) return fail("seed_derivation_prefix: " + prefix.error());
  out.seed_derivation_prefix = std::move(*prefix);
  return {};
}

// Takes either letter case; -1 marks a character that is no hex digit.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Copies field by field, with the secret going through its own clone(). A field added to
// UlvoConfig must be added here too, or the copy silently keeps its default.
UlvoConfig UlvoConfig::clone() const {
  UlvoConfig copy;
  copy.iam_base_url = iam_base_url;
  copy.iam_client_id = iam_client_id;
  copy.iam_realm = iam_realm;
  copy.ca_certificate_path = ca_certificate_path;
  copy.client_certificate_path = client_certificate_path;
  copy.client_key_path = client_key_path;
  copy.http_timeout_ms = http_timeout_ms;
  copy.accept_invalid_certs = accept_invalid_certs;
  copy.trust_system_roots = trust_system_roots;
  copy.signing_pubkey_path = signing_pubkey_path;
  copy.seed_derivation_prefix = seed_derivation_prefix.clone();
  copy.ulvo = ulvo;
  return copy;
}

std::expected<SecretBytes, std::string> parse_seed_prefix(std::string_view hex_text) {
  // The exact length is settled first, which keeps both indexes in the loop within the text. The
  // message gives the count and not the text, which is secret.
  if (hex_text.size() != 2 * kSeedPrefixLength) {
    return fail(fmt::format("expected {} hex digits, got {} characters", 2 * kSeedPrefixLength, hex_text.size()));
  }
  SecretBytes out(kSeedPrefixLength);
  for (std::size_t i = 0; i < kSeedPrefixLength; ++i) {
    const int high = nibble(hex_text[2 * i]);
    const int low = nibble(hex_text[2 * i + 1]);
    if (high < 0 || low < 0) {
      // Positions count from zero, and the first bad digit of the pair is named: at i = 3 a good
      // high and a bad low digit report position 7.
      return fail(fmt::format("not a hex digit at position {}", high < 0 ? 2 * i : 2 * i + 1));
    }
    // "3f" gives 3 << 4 | 15, which is 0x3f.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::expected<UlvoConfig, std::string> parse_ulvo_config(std::string_view toml_text) {
  toml::table document;
  // toml::parse throws on bad syntax; the exception is turned into an error string here, so
  // callers see a single way of failing.
  try {
    document = toml::parse(toml_text);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return fail(fmt::format("TOML parse: {} at line {} column {}", error.description(), where.line, where.column));
  }
  UlvoConfig config;
  if (auto r = read_document(document, config); !r) {
    // The prefix may still sit in the parsed table; it goes with it, wiped.
    (void)read_prefix(document, config);
    return fail("TOML parse: " + r.error());
  }
  // Faults of the prefix go out without the "TOML parse: " that faults of the other fields carry.
  if (auto r = read_prefix(document, config); !r) return fail(r.error());
  return config;
}

std::expected<UlvoConfig, std::string> load_ulvo_config(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path, kConfigFileLimit);
  if (!bytes) return fail(fmt::format("read {}: {}", path.string(), bytes.error().reason));
  auto config = parse_ulvo_config(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // The result is held until the bytes are wiped, so this happens whether or not parsing
  // succeeded.
  wipe(*bytes);
  return config;
}

// Base "B" and realm "R" give "B/R/protocol/openid-connect/token". The base is used as it stands,
// so it must bring any path that belongs before the realm and no slash at its end.
std::string token_url_of(std::string_view iam_base_url, std::string_view iam_realm) {
  return fmt::format("{}/{}/protocol/openid-connect/token", iam_base_url, iam_realm);
}

// The request paths in api.cpp begin with a slash, so one left here would be doubled. "host//"
// gives "host", and a text of slashes alone gives an empty string.
std::string base_url_of(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Copies what the HTTP client needs; the seed prefix and signing_pubkey_path stay behind in the
// config. The passphrase is copied as well, so the caller's own buffer remains the caller's to
// clear.
UlvoClientSettings client_settings(const UlvoConfig& config, std::string_view passphrase) {
  UlvoClientSettings settings;
  settings.token_url = token_url_of(config.iam_base_url, config.iam_realm);
  settings.client_id = config.iam_client_id;
  settings.base_url = base_url_of(config.ulvo.url);
  settings.ca_certificate_path = config.ca_certificate_path;
  settings.client_certificate_path = config.client_certificate_path;
  settings.client_key_path = config.client_key_path;
  settings.key_passphrase = SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()));
  // toml++ integers stop at 2^63 - 1, which milliseconds hold.
  settings.timeout = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(config.http_timeout_ms));
  settings.accept_invalid_certs = config.accept_invalid_certs;
  settings.trust_system_roots = config.trust_system_roots;
  return settings;
}

}  // namespace vx::ulvo
