/*
 * Checks how the TOML configuration text becomes a config object, and how that object becomes the
 * settings of the HTTP client. Most cases start from `kMinimal` and change a copy through
 * `without_line` or `replaced`, both built on `line_of`, so that a fault comes from one known
 * edit. `parse_ulvo_config` works on text and `load_ulvo_config` on a path, and both return either
 * the config or an error text that is compared. Parsed values are kept as written; trimming and
 * joining of URLs happens later, in `client_settings`, and the two URL functions are also tested
 * alone.
 */
#include "vx/ulvo/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vx/base/hex.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "test_support.hpp"

namespace vx::ulvo {
namespace {

// A complete file with every optional key left out.
const std::string kMinimal = R"(
iam_base_url = "https://iam.example.test/auth/realms"
iam_client_id = "station"
iam_realm = "factory"
ca_certificate_path = "pki/ca.pem"
client_certificate_path = "pki/client.pem"
client_key_path = "pki/client.key"
http_timeout_ms = 1500
seed_derivation_prefix = "8a3c5e71d2f4069b1e7a4c3d5f60819b"

[ulvo]
url = "https://ulvo.example.test/api/v1///"
)";

// The start of the line that sets `key`.
std::size_t line_of(const std::string& text, std::string_view key) {
  // The newline in front and the " =" behind tie the match to a whole key, so `url` does not find
  // `iam_base_url`. The text must begin with a newline, as `kMinimal` does, for its first key to
  // be found.
  const std::size_t at = text.find("\n" + std::string(key) + " =");
  // A key that is not there is a mistake in the test itself. Stopping here prevents a case from
  // running on unchanged text.
  if (at == std::string::npos) std::abort();
  return at + 1;
}

std::string without_line(std::string text, std::string_view key) {
  const std::size_t at = line_of(text, key);
  // The added 1 takes the line's newline too, so no empty line stays behind. `text` is a copy, and
  // the caller's string is left alone.
  return text.erase(at, text.find('\n', at) - at + 1);
}

std::string replaced(std::string text, std::string_view key, std::string_view line) {
  const std::size_t at = line_of(text, key);
  // The old newline stays in place, so `line` comes without one at its end. It may hold several
  // lines, which is how cases add further top-level keys.
  return text.replace(at, text.find('\n', at) - at, line);
}

TEST(UlvoConfig, MinimalFileGetsTheDefaults) {
  const auto config = parse_ulvo_config(kMinimal);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->iam_base_url, "https://iam.example.test/auth/realms");
  EXPECT_EQ(config->iam_client_id, "station");
  EXPECT_EQ(config->iam_realm, "factory");
  EXPECT_EQ(config->ca_certificate_path, "pki/ca.pem");
  EXPECT_EQ(config->client_certificate_path, "pki/client.pem");
  EXPECT_EQ(config->client_key_path, "pki/client.key");
  EXPECT_EQ(config->http_timeout_ms, 1500U);
  EXPECT_FALSE(config->accept_invalid_certs);
  EXPECT_FALSE(config->trust_system_roots) << "the configured CA alone, unless the file says otherwise";
  EXPECT_EQ(config->signing_pubkey_path, "data/heliot_signing_pubkey.pem");
  // The trailing slashes are still there after parsing; they are removed only when the client
  // settings are made.
  EXPECT_EQ(config->ulvo.url, "https://ulvo.example.test/api/v1///");
  EXPECT_EQ(config->ulvo.station_id, "TPS-01");
  EXPECT_EQ(config->ulvo.container_type_id, "0x0900");
  EXPECT_EQ(config->ulvo.key_bundle_type, "dev");
  // The prefix is held as decoded bytes, so it is encoded again for the comparison with the 32
  // digits in the file.
  EXPECT_EQ(hex::encode(config->seed_derivation_prefix.view()), "8a3c5e71d2f4069b1e7a4c3d5f60819b");
}

TEST(UlvoConfig, OptionalKeysOverrideTheDefaults) {
  // `kMinimal` ends inside the `[ulvo]` table, so keys appended to it belong to that table.
  const std::string text = kMinimal + R"(station_id = "TPS-07"
container_type_id = "0x0A00"
key_bundle_type = "prod"
)";
  // Top-level keys must stand before the `[ulvo]` header, so they are put in at the timeout line
  // and not at the end of the text.
  const std::string full = replaced(text, "http_timeout_ms",
                              "http_timeout_ms = 20000\naccept_invalid_certs = true\ntrust_system_roots = true\n"
                              "signing_pubkey_path = \"k.pem\"");
  const auto config = parse_ulvo_config(full);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_TRUE(config->accept_invalid_certs);
  EXPECT_TRUE(config->trust_system_roots);
  // The flag has to reach the client settings as well, or the choice in the file would have no
  // effect on the connection.
  EXPECT_TRUE(client_settings(*config, "").trust_system_roots);
  EXPECT_EQ(config->signing_pubkey_path, "k.pem");
  EXPECT_EQ(config->http_timeout_ms, 20000U);
  EXPECT_EQ(config->ulvo.station_id, "TPS-07");
  EXPECT_EQ(config->ulvo.container_type_id, "0x0A00");
  EXPECT_EQ(config->ulvo.key_bundle_type, "prod");
}

// Keys inside the table are named with their path, as in `ulvo.url`. Faults of the derivation
// prefix form their own group, without "TOML parse: " in front. They give a length or a position
// instead of the text, with positions counted from 0: the `z` is the 32nd character and is
// reported at 31.
TEST(UlvoConfig, FaultsAreReportedWithTheKeyTheyConcern) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {without_line(kMinimal, "iam_base_url"), "TOML parse: missing key `iam_base_url`"},
      {without_line(kMinimal, "client_key_path"), "TOML parse: missing key `client_key_path`"},
      {without_line(kMinimal, "http_timeout_ms"), "TOML parse: missing key `http_timeout_ms`"},
      {without_line(kMinimal, "url"), "TOML parse: missing key `ulvo.url`"},
      {kMinimal.substr(0, kMinimal.find("[ulvo]")), "TOML parse: missing table `ulvo`"},
      {replaced(kMinimal, "iam_realm", "iam_realm = 7"), "TOML parse: `iam_realm` must be a string"},
      {replaced(kMinimal, "http_timeout_ms", "http_timeout_ms = \"1500\""),
       "TOML parse: `http_timeout_ms` must be a non-negative integer"},
      {replaced(kMinimal, "http_timeout_ms", "http_timeout_ms = -1"),
       "TOML parse: `http_timeout_ms` must be a non-negative integer"},
      {replaced(kMinimal, "http_timeout_ms", "http_timeout_ms = 1.5"),
       "TOML parse: `http_timeout_ms` must be a non-negative integer"},
      {replaced(kMinimal, "http_timeout_ms", "http_timeout_ms = 1\naccept_invalid_certs = \"yes\""),
       "TOML parse: `accept_invalid_certs` must be a boolean"},
      {replaced(kMinimal, "url", "url = [\"a\"]"), "TOML parse: `ulvo.url` must be a string"},
      {kMinimal.substr(0, kMinimal.find("[ulvo]")) + "ulvo = 3\n", "TOML parse: `ulvo` must be a table"},
      // The prefix is a shared secret: its text is never quoted back.
      {without_line(kMinimal, "seed_derivation_prefix"),
       "seed_derivation_prefix: missing; set it to the 32 hex digits shared with the key server"},
      {replaced(kMinimal, "seed_derivation_prefix", "seed_derivation_prefix = \"8a3c5e71d2f4069b1e7a4c3d5f6081\""),
       "seed_derivation_prefix: expected 32 hex digits, got 30 characters"},
      {replaced(kMinimal, "seed_derivation_prefix", "seed_derivation_prefix = \"8a3c5e71d2f4069b1e7a4c3d5f60819b00\""),
       "seed_derivation_prefix: expected 32 hex digits, got 34 characters"},
      {replaced(kMinimal, "seed_derivation_prefix", "seed_derivation_prefix = \"8a3c5e71d2f4069b1e7a4c3d5f60819z\""),
       "seed_derivation_prefix: not a hex digit at position 31"},
      {replaced(kMinimal, "seed_derivation_prefix", "seed_derivation_prefix = 12"),
       "seed_derivation_prefix: must be a string of 32 hex digits"},
  };
  for (const auto& c : cases) {
    const auto config = parse_ulvo_config(c.text);
    ASSERT_FALSE(config.has_value()) << c.error;
    // Comparing the whole text also proves that nothing of a wrong prefix is quoted.
    EXPECT_EQ(config.error(), c.error);
  }
}

// Only the start of the message and the mention of a line are fixed here, not the full wording. A
// repeated key is an error, so neither of its two values silently wins.
TEST(UlvoConfig, InvalidTomlAndRepeatedKeysAreTomlErrors) {
  const std::string repeated = replaced(kMinimal, "iam_realm", "iam_realm = \"a\"\niam_realm = \"b\"");
  for (const std::string& text : {std::string("iam_base_url = "), repeated}) {
    const auto config = parse_ulvo_config(text);
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(config.error().starts_with("TOML parse: ")) << config.error();
    EXPECT_NE(config.error().find("line"), std::string::npos) << config.error();
  }
}

TEST(UlvoConfig, LoadReadsTheFileOrSaysWhyNot) {
  const fixtures::TempDir dir("vx-ulvo-config");
  const auto path = dir.path() / "ulvo-config.toml";
  test::write_file(path, kMinimal);
  const auto loaded = load_ulvo_config(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->iam_realm, "factory");

  const auto missing = load_ulvo_config(dir.path() / "absent.toml");
  ASSERT_FALSE(missing.has_value());
  // The error joins the path and the system's text for a missing file, so it shows which file was
  // looked for.
  EXPECT_EQ(missing.error(), "read " + (dir.path() / "absent.toml").string() + ": No such file or directory");
}

TEST(UlvoClientSettings, UrlsTimeoutAndPassphraseAreDerivedAsConfigured) {
  auto config = parse_ulvo_config(kMinimal);
  ASSERT_TRUE(config.has_value()) << config.error();
  const auto settings = client_settings(*config, "pass phrase");
  // The token URL is made of the base URL, the realm and the fixed OpenID Connect path, with a
  // slash between them.
  EXPECT_EQ(settings.token_url, "https://iam.example.test/auth/realms/factory/protocol/openid-connect/token");
  EXPECT_EQ(settings.base_url, "https://ulvo.example.test/api/v1");
  EXPECT_EQ(settings.client_id, "station");
  EXPECT_EQ(settings.ca_certificate_path, "pki/ca.pem");
  EXPECT_EQ(settings.client_certificate_path, "pki/client.pem");
  EXPECT_EQ(settings.client_key_path, "pki/client.key");
  EXPECT_EQ(std::string(settings.key_passphrase.view().begin(), settings.key_passphrase.view().end()), "pass phrase");
  // The 1500 ms from the file are checked in two parts: the cast cuts down to 1 whole second, and
  // the remainder is 500 ms. A timeout rounded to full seconds would fail the second check.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(settings.timeout), std::chrono::seconds(1));
  EXPECT_EQ(settings.timeout % std::chrono::seconds(1), std::chrono::milliseconds(500));
  EXPECT_FALSE(settings.accept_invalid_certs);
}

// The token URL is plain joining: a slash at the end of the base or an empty realm leaves a double
// slash in the result.
TEST(UlvoClientSettings, UrlFormsAreJoinedAndTrimmedLiterally) {
  const struct {
    const char* iam;
    const char* realm;
    const char* token_url;
  } tokens[] = {
      {"https://iam/auth/realms", "r", "https://iam/auth/realms/r/protocol/openid-connect/token"},
      {"https://iam/auth/realms/", "r", "https://iam/auth/realms//r/protocol/openid-connect/token"},  // not normalised
      {"https://iam", "", "https://iam//protocol/openid-connect/token"},
  };
  for (const auto& c : tokens) EXPECT_EQ(token_url_of(c.iam, c.realm), c.token_url) << c.iam;

  // Only slashes at the end are cut, however many there are. A URL made of nothing but slashes
  // therefore ends up empty.
  const struct {
    const char* url;
    const char* base;
  } bases[] = {
      {"https://k/api///", "https://k/api"},
      {"https://k//api/v1/", "https://k//api/v1"},  // inner slashes stay
      {"https://k/api", "https://k/api"},
      {"///", ""},
  };
  for (const auto& c : bases) EXPECT_EQ(base_url_of(c.url), c.base) << c.url;
}

}  // namespace
}  // namespace vx::ulvo
