// The key server settings from ulvo-config.toml, and the client settings derived from them
// and the operator's passphrase when the station connects.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vx/base/secret_bytes.hpp"

namespace vx::ulvo {

inline constexpr std::string_view kDefaultSigningPubkeyPath = "data/heliot_signing_pubkey.pem";
inline constexpr std::string_view kDefaultStationId = "TPS-01";
inline constexpr std::string_view kDefaultContainerTypeId = "0x0900";
inline constexpr std::string_view kDefaultKeyBundleType = "dev";
inline constexpr std::size_t kSeedPrefixLength = 16;

// The table named `ulvo`.
struct UlvoSection {
  std::string url;
  std::string station_id{kDefaultStationId};
  std::string container_type_id{kDefaultContainerTypeId};
  std::string key_bundle_type{kDefaultKeyBundleType};
};

struct UlvoConfig {
  std::string iam_base_url;
  std::string iam_client_id;
  std::string iam_realm;
  std::string ca_certificate_path;
  std::string client_certificate_path;
  std::string client_key_path;
  std::uint64_t http_timeout_ms = 0;
  bool accept_invalid_certs = false;
  // The key server's certificate must chain to the configured CA alone unless this is set:
  // then the system's roots are trusted besides it.
  bool trust_system_roots = false;
  std::string signing_pubkey_path{kDefaultSigningPubkeyPath};
  // The 16 bytes shared with the key server that go in front of the seed when the
  // container key is derived. A shared secret, so it is configured, never built in.
  SecretBytes seed_derivation_prefix;
  UlvoSection ulvo;

  [[nodiscard]] UlvoConfig clone() const;
};

// Errors: "TOML parse: {error}" for invalid TOML or a missing, mistyped or repeated key;
// "seed_derivation_prefix: {error}" when the prefix is missing or not 32 hex digits.
[[nodiscard]] std::expected<UlvoConfig, std::string> parse_ulvo_config(std::string_view toml_text);
// Also "read {path}: {error}" when the file cannot be read.
[[nodiscard]] std::expected<UlvoConfig, std::string> load_ulvo_config(const std::filesystem::path& path);

// Exactly 32 hex digits (either case, nothing else) into 16 bytes. The error never quotes
// the text, which is a secret.
[[nodiscard]] std::expected<SecretBytes, std::string> parse_seed_prefix(std::string_view hex_text);

// What the client is built from. Owns the passphrase, which is wiped with it.
struct UlvoClientSettings {
  std::string token_url;
  std::string client_id;
  std::string base_url;
  std::string ca_certificate_path;
  std::string client_certificate_path;
  std::string client_key_path;
  SecretBytes key_passphrase;  // UTF-8 as typed; may be empty
  std::chrono::milliseconds timeout{0};
  bool accept_invalid_certs = false;
  bool trust_system_roots = false;
};

// {iam_base_url}/{iam_realm}/protocol/openid-connect/token, joined as is.
[[nodiscard]] std::string token_url_of(std::string_view iam_base_url, std::string_view iam_realm);
// The URL with every trailing '/' removed.
[[nodiscard]] std::string base_url_of(std::string_view url);

[[nodiscard]] UlvoClientSettings client_settings(const UlvoConfig& config, std::string_view passphrase);

}  // namespace vx::ulvo
