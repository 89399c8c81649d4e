// A whole key server session with recognisable secrets: the key passphrase, the seed
// derivation prefix and the static keys are canary values, the tokens and the seed are
// taken from the wire, and every log event of every target is captured at TRACE. None of
// those values, nor anything derived from them, may appear in any form.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "live_support_test.hpp"
#include "test_support.hpp"
#include "vx/base/hex.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "vx/scp03/derive.hpp"
#include "vx/base/base64.hpp"
#include "vx/ulvo/api.hpp"
#include "vx/ulvo/curl_client.hpp"
#include "vx/ulvo/session_keys.hpp"
#include "vx/ulvo/ulvo_input.hpp"

namespace vx::ulvo::live {
namespace {

using ks::Endpoint;

constexpr std::string_view kCanaryPassphrase = "CANARY-PASSPHRASE-c4f1";
constexpr std::string_view kCanaryPrefix = "CANARY-SEED-PFX!";
constexpr std::string_view kCanaryEnc = "CANARY-S-ENC-KEY";
constexpr std::string_view kCanaryMac = "CANARY-S-MAC-KEY";
constexpr std::string_view kCanaryDek = "CANARY-S-DEK-KEY";

Bytes to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The forms a leaked value would take in a log line: the raw text when it prints, hex in
// either case, Base64 and its URL-safe variant.
std::vector<std::string> forms(ByteView value) {
  std::vector<std::string> out;
  if (std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b >= 0x20 && b < 0x7F; })) {
    out.emplace_back(value.begin(), value.end());
  }
  out.push_back(hex::encode(value));
  out.push_back(hex::encode_upper(value));
  const std::string base64 = vx::base64_encode(value);
  out.push_back(base64);
  std::string url = base64;
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  url.erase(url.find_last_not_of('=') + 1);
  out.push_back(url);
  return out;
}

// The client key the PKI script made, opened with its passphrase: its PKCS#8 DER, and the
// same key encrypted under the canary passphrase.
struct ClientKey {
  Bytes der;
  std::string canary_pem;
};
ClientKey reencrypted_client_key() {
  const std::string pem = read_text(pki_file("client.key"));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  ossl::Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(kPassphrase.data())));
  BIO_free(bio);
  if (!key) throw std::runtime_error("client.key does not open with the test passphrase");
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  unsigned char* der = nullptr;
  const int n = info == nullptr ? -1 : i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) throw std::runtime_error("client key to PKCS#8");
  ClientKey out{Bytes(der, der + n), test::private_key_pem(key.get(), test::KeyFile::EncryptedPbes2, kCanaryPassphrase)};
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return out;
}

// make-pki.sh's configuration with the canary prefix and the re-encrypted key in place.
std::string canary_config(std::string text, const std::filesystem::path& key_file) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("seed_derivation_prefix")) {
      line = "seed_derivation_prefix = \"" + hex::encode(to_bytes(kCanaryPrefix)) + "\"";
    } else if (line.starts_with("client_key_path")) {
      line = "client_key_path = \"" + key_file.string() + "\"";
    }
    out += line + "\n";
  }
  return out;
}

using LiveCanary = LiveServer;

TEST_F(LiveCanary, NoSecretOfAWholeSessionReachesTheLog) {
  const ks::StaticKeys canary_keys(to_bytes(kCanaryEnc), to_bytes(kCanaryMac), to_bytes(kCanaryDek));
  options_.key_bundles["canary"] = canary_keys;
  std::copy(kCanaryPrefix.begin(), kCanaryPrefix.end(), options_.seed_prefix.begin());
  start();
  const fixtures::TempDir dir("vx-ulvo-canary");
  const ClientKey client_key = reencrypted_client_key();
  test::write_file(dir.path() / "client.key", client_key.canary_pem);
  test::write_file(dir.path() / "ulvo-config.toml",
                   canary_config(station_config_text(server_->port()), dir.path() / "client.key"));
  std::mt19937 rng(31337);

  test::LogCapture logs;  // every target, every level, from the start of the session
  const auto cfg = load_ulvo_config(dir.path() / "ulvo-config.toml");
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  const UlvoClientSettings s = client_settings(*cfg, kCanaryPassphrase);
  auto http = build_http_client(s);
  ASSERT_TRUE(http.has_value()) << http.error().text;
  const auto tokens = std::make_shared<std::vector<std::string>>();

  // Logged in with a token that is due at once: the first request renews it.
  behave([](ks::Behaviour& b) { b.lifetimes.access = std::chrono::seconds(0); });
  auto connection = connect(std::make_unique<TokenRecorder>(std::move(*http), s.token_url, tokens),
                            ClientEndpoints{s.base_url, s.token_url, s.client_id});
  ASSERT_TRUE(connection.has_value()) << connection.error();
  behave([](ks::Behaviour& b) {
    b.lifetimes.access = std::chrono::seconds(300);
    b.failures[Endpoint::kRefreshGrant] = {401, "refused", 1};
  });
  UlvoClient& client = *connection->client();
  const auto seed = request_seed(client);  // refresh refused, password grant, then the seed
  ASSERT_TRUE(seed.has_value()) << seed.error();
  {
    auto locked = client.lock();
    ASSERT_TRUE(locked.has_value());
    ASSERT_TRUE(locked->refresh().has_value());  // an accepted refresh, rotating both tokens
  }

  auto key = derive_container_key(seed->seed_text(), cfg->seed_derivation_prefix.view());
  ASSERT_TRUE(key.has_value()) << key.error();
  const SimulatedFob fob = simulated_fob(rng, canary_keys, "canary");
  const auto container = generate_container(client, cfg->ulvo.container_type_id, seed->seed_uuid, kSerial, fob.extra);
  ASSERT_TRUE(container.has_value()) << container.error();
  const auto opened = open_container(container->data, read_text(cfg->signing_pubkey_path), *key);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  log_payload(opened->payload.fields);
  auto keys = session_keys_from_payload(opened->payload.fields);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  const auto input = build_ulvo_input(opened->payload.fields, std::move(*keys), SecretBytes(to_bytes(kCanaryDek)));
  ASSERT_TRUE(input.has_value()) << input.error();
  ASSERT_TRUE(report_usage(client, container->container_uuid, kSerial).has_value());
  connection->release();

  // The session went the whole way, and its log was captured.
  EXPECT_EQ(calls(Endpoint::kPasswordGrant), 2);
  EXPECT_EQ(calls(Endpoint::kRefreshGrant), 2);
  ASSERT_EQ(tokens->size(), 6U) << "three grants, each with an access and a refresh token";
  for (const std::string line :
       {"token refresh failed (HTTP 401), re-authenticating", "ULVO payload: 13 fields",
        "Report Usage response: HTTP 200, body: <empty>", "  field[10] IRK: <redacted, 16 bytes>"}) {
    EXPECT_TRUE(logs.contains(line)) << line;
  }
  EXPECT_FALSE(logs.messages(log::Level::Debug).empty());
  // The scan finds a value that is logged on purpose, in the form it is logged in.
  EXPECT_TRUE(logs.mentions(hex::encode(fob.uid)));

  std::vector<std::pair<std::string, Bytes>> secrets = {
      {"passphrase", to_bytes(kCanaryPassphrase)},
      {"seed derivation prefix", to_bytes(kCanaryPrefix)},
      {"static ENC", to_bytes(kCanaryEnc)},
      {"static MAC", to_bytes(kCanaryMac)},
      {"static DEK", to_bytes(kCanaryDek)},
      {"seed", to_bytes(seed->seed_text())},
      {"container key", Bytes(key->bytes.view().begin(), key->bytes.view().end())},
      {"client private key", client_key.der},
  };
  if (auto value = decode_seed(seed->seed_text())) secrets.emplace_back("seed value", Bytes(value->view().begin(), value->view().end()));
  for (std::size_t i = 0; i < tokens->size(); ++i) secrets.emplace_back("token " + std::to_string(i), to_bytes((*tokens)[i]));
  for (const PayloadField& field : opened->payload.fields) {
    switch (field.kind) {
      case PayloadKind::SEnc:
      case PayloadKind::SMac:
      case PayloadKind::SRmac:
      case PayloadKind::HostCrypto:
      case PayloadKind::FobPrivKey:
      case PayloadKind::Irk:
        secrets.emplace_back(std::string(field_label(field.kind)), Bytes(field.value.view().begin(), field.value.view().end()));
        break;
      default:
        break;
    }
  }
  ASSERT_EQ(secrets.size(), 9U + 6U + 6U);
  // A PEM body leaks in 64-character lines; the first line of the key's stands for them.
  const std::string key_base64 = vx::base64_encode(client_key.der);
  for (const auto& [name, value] : secrets) {
    for (const std::string& form : forms(value)) EXPECT_FALSE(logs.mentions(form)) << name << " logged as " << form;
  }
  EXPECT_FALSE(logs.mentions(key_base64.substr(0, 64))) << "client key PEM line";
  EXPECT_FALSE(logs.mentions("CANARY")) << "a canary in some other form";
}

}  // namespace
}  // namespace vx::ulvo::live
