// make-pki.sh: what it writes, checked with OpenSSL, and that running it again keeps what is
// still good.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <map>
#include <toml++/toml.h>

#include "support/container_reader.hpp"
#include "support/test_pki.hpp"
#include "vx/key_server/container_key.hpp"

namespace vx::key_server::testing {
namespace {

X509* load_cert(const std::filesystem::path& file) {
  const std::string pem = read_text_file(file);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* load_key(const std::filesystem::path& file, const char* passphrase) {
  const std::string pem = read_text_file(file);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // A null passphrase must not prompt: the callback returns no passphrase.
  EVP_PKEY* key = passphrase != nullptr
                      ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(passphrase))
                      : PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(bio);
  return key;
}

bool opens(const std::filesystem::path& file, const char* passphrase) {
  EVP_PKEY* key = load_key(file, passphrase);
  EVP_PKEY_free(key);
  return key != nullptr;
}

// Chain check against one CA file, for a TLS purpose.
bool verifies(const std::string& cert_file, const std::string& ca_file, int purpose) {
  X509* cert = load_cert(test_pki().file(cert_file));
  X509* ca = load_cert(test_pki().file(ca_file));
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(ca);
  X509_free(cert);
  return ok;
}

TEST(KeyServerPkiScript, ClientKeyIsEncryptedPkcs8WithPbes2AndAes256) {
  const auto file = test_pki().file("client.key");
  const std::string pem = read_text_file(file);
  ASSERT_TRUE(pem.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n")) << pem.substr(0, 40);

  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_SIG* sig = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(sig, nullptr);
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(sig, &algorithm, nullptr);
  ASSERT_EQ(OBJ_obj2nid(algorithm->algorithm), NID_pbes2);
  PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
  ASSERT_NE(pbe2, nullptr);
  EXPECT_EQ(OBJ_obj2nid(pbe2->keyfunc->algorithm), NID_id_pbkdf2);
  EXPECT_EQ(OBJ_obj2nid(pbe2->encryption->algorithm), NID_aes_256_cbc);
  PBE2PARAM_free(pbe2);
  X509_SIG_free(sig);

  EXPECT_TRUE(opens(file, kTestPassphrase));
  for (const char* wrong : {"vx-test-passphrasE", "x"}) EXPECT_FALSE(opens(file, wrong)) << wrong;
  EXPECT_FALSE(opens(file, nullptr));
}

TEST(KeyServerPkiScript, CertificatesChainToTheirOwnCaOnly) {
  EXPECT_TRUE(verifies("server.pem", "ca.pem", X509_PURPOSE_SSL_SERVER));
  EXPECT_TRUE(verifies("client.pem", "ca.pem", X509_PURPOSE_SSL_CLIENT));
  EXPECT_FALSE(verifies("client.pem", "ca.pem", X509_PURPOSE_SSL_SERVER)) << "a client certificate is no server's";
  EXPECT_FALSE(verifies("other-server.pem", "ca.pem", X509_PURPOSE_SSL_SERVER));
  EXPECT_FALSE(verifies("other-client.pem", "ca.pem", X509_PURPOSE_SSL_CLIENT));
  EXPECT_TRUE(verifies("other-server.pem", "other-ca.pem", X509_PURPOSE_SSL_SERVER));
  EXPECT_TRUE(verifies("other-client.pem", "other-ca.pem", X509_PURPOSE_SSL_CLIENT));
  EXPECT_TRUE(verifies("fob-ica.pem", "fob-root.pem", X509_PURPOSE_ANY));
}

TEST(KeyServerPkiScript, ServerCertificateNamesTheLocalAddresses) {
  for (const char* name : {"server.pem", "other-server.pem"}) {
    X509* cert = load_cert(test_pki().file(name));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1) << name;
    EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1) << name;
    EXPECT_EQ(X509_check_ip_asc(cert, "::1", 0), 1) << name;
    EXPECT_NE(X509_check_host(cert, "example.org", 0, 0, nullptr), 1) << name;
    X509_free(cert);
  }
}

TEST(KeyServerPkiScript, KeysMatchTheirCertificatesAndAreKeptPrivate) {
  const std::pair<const char*, const char*> pairs[] = {
      {"ca.pem", "ca.key"},           {"server.pem", "server.key"},       {"client.pem", "client.key"},
      {"other-ca.pem", "other-ca.key"}, {"fob-ica.pem", "fob-ica.key"}, {"fob-root.pem", "fob-root.key"}};
  for (const auto& [cert_file, key_file] : pairs) {
    X509* cert = load_cert(test_pki().file(cert_file));
    EVP_PKEY* key = load_key(test_pki().file(key_file), kTestPassphrase);
    ASSERT_TRUE(cert != nullptr && key != nullptr) << cert_file;
    EXPECT_EQ(X509_check_private_key(cert, key), 1) << cert_file;
    struct stat info {};
    ASSERT_EQ(::stat(test_pki().file(key_file).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << key_file;
    EVP_PKEY_free(key);
    X509_free(cert);
  }
}

TEST(KeyServerPkiScript, SigningKeysAreRsaWithSubjectPublicKeyInfoFiles) {
  const std::pair<const char*, int> keys[] = {{"signing", 2048}, {"signing-4096", 4096}};
  for (const auto& [name, bits] : keys) {
    EVP_PKEY* key = load_key(test_pki().file(std::string(name) + ".key"), nullptr);
    ASSERT_NE(key, nullptr) << name;
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), bits);
    const std::string pub = read_text_file(test_pki().file(std::string(name) + "-pub.pem"));
    EXPECT_TRUE(pub.starts_with("-----BEGIN PUBLIC KEY-----\n")) << name;
    BIO* bio = BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size()));
    EVP_PKEY* public_key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(public_key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(key, public_key), 1) << name;
    EVP_PKEY_free(public_key);
    EVP_PKEY_free(key);
  }
}

TEST(KeyServerPkiScript, ConfigPointsTheStationAtThisPki) {
  auto parsed = toml::parse_file(test_pki().file("ulvo-config.toml").string());
  const auto& config = parsed;
  const std::string dir = test_pki().dir.string();
  EXPECT_EQ(config["iam_base_url"].value<std::string>(), "https://127.0.0.1:8443/auth/realms");
  EXPECT_EQ(config["iam_client_id"].value<std::string>(), "vx-station");
  EXPECT_EQ(config["iam_realm"].value<std::string>(), "vx-test");
  EXPECT_EQ(config["ca_certificate_path"].value<std::string>(), dir + "/ca.pem");
  EXPECT_EQ(config["client_certificate_path"].value<std::string>(), dir + "/client.pem");
  EXPECT_EQ(config["client_key_path"].value<std::string>(), dir + "/client.key");
  EXPECT_EQ(config["signing_pubkey_path"].value<std::string>(), dir + "/signing-pub.pem");
  EXPECT_EQ(config["http_timeout_ms"].value<std::int64_t>(), 10000);
  EXPECT_EQ(config["accept_invalid_certs"].value<bool>(), false);
  EXPECT_EQ(config["seed_derivation_prefix"].value<std::string>(), to_hex(default_seed_prefix()))
      << "the station's prefix must be the server's";
  EXPECT_EQ(config["ulvo"]["url"].value<std::string>(), "https://127.0.0.1:8443/ulvo/api/v1");
  EXPECT_EQ(config["ulvo"]["station_id"].value<std::string>(), "TPS-01");
  EXPECT_EQ(config["ulvo"]["container_type_id"].value<std::string>(), "0x0900");
  EXPECT_EQ(config["ulvo"]["key_bundle_type"].value<std::string>(), "dev");
}

class KeyServerPkiScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_pki().dir / ("run-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  int run(const std::string& arguments = {}, const std::string& environment = {}) {
    return run_make_pki("'" + dir_.string() + "' " + arguments, output_, environment);
  }
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      files[entry.path().filename().string()] = read_text_file(entry.path().string());
    }
    return files;
  }
  std::vector<std::string> changed(const std::map<std::string, std::string>& before) const {
    std::vector<std::string> names;
    for (const auto& [name, text] : contents()) {
      const auto it = before.find(name);
      if (it == before.end() || it->second != text) names.push_back(name);
    }
    return names;
  }

  std::filesystem::path dir_;
  std::string output_;
};

TEST_F(KeyServerPkiScriptRun, RunningAgainKeepsWhatIsStillGood) {
  ASSERT_EQ(run(), 0) << output_;
  const auto first = contents();
  EXPECT_EQ(first.size(), 19u);
  EXPECT_EQ(first.count(".work"), 0u);
  ASSERT_EQ(run(), 0) << output_;
  EXPECT_EQ(changed(first), std::vector<std::string>{});

  std::filesystem::remove(dir_ / "server.pem");
  ASSERT_EQ(run(), 0) << output_;
  EXPECT_EQ(changed(first), std::vector<std::string>{"server.pem"});

  const auto second = contents();
  ASSERT_EQ(run("--port 9443 --host localhost --realm r2 --client-id c2"), 0) << output_;
  EXPECT_EQ(changed(second), std::vector<std::string>{"ulvo-config.toml"});
  const std::string config = contents().at("ulvo-config.toml");
  EXPECT_NE(config.find("iam_base_url = \"https://localhost:9443/auth/realms\""), std::string::npos) << config;
  EXPECT_NE(config.find("url = \"https://localhost:9443/ulvo/api/v1\""), std::string::npos);
  EXPECT_NE(config.find("iam_realm = \"r2\""), std::string::npos);
  EXPECT_NE(config.find("iam_client_id = \"c2\""), std::string::npos);
}

TEST_F(KeyServerPkiScriptRun, ANewCaRemakesItsLeaves) {
  ASSERT_EQ(run(), 0) << output_;
  const auto first = contents();
  std::filesystem::remove(dir_ / "ca.key");
  ASSERT_EQ(run(), 0) << output_;
  EXPECT_EQ(changed(first), (std::vector<std::string>{"ca.key", "ca.pem", "client.pem", "server.pem"}));
}

TEST_F(KeyServerPkiScriptRun, PassphraseFromANamedVariable) {
  ASSERT_EQ(run("--passphrase-env STATION_PASS", "STATION_PASS=first-pass"), 0) << output_;
  EXPECT_TRUE(opens(dir_ / "client.key", "first-pass"));
  EXPECT_EQ(output_.find("first-pass"), std::string::npos) << "the passphrase is never printed";
  const auto first = contents();
  ASSERT_EQ(run("", "VX_PKI_PASSPHRASE=second-pass"), 0) << output_;
  EXPECT_EQ(changed(first), (std::vector<std::string>{"client.key", "client.pem"}))
      << "a key the passphrase does not open is remade";
  EXPECT_TRUE(opens(dir_ / "client.key", "second-pass"));
  EXPECT_FALSE(opens(dir_ / "client.key", "first-pass"));
}

TEST_F(KeyServerPkiScriptRun, RefusesBadArguments) {
  for (const char* arguments : {"--port 70000", "--seed-prefix 1234", "--bogus", "--passphrase-env UNSET_VAR_X"}) {
    EXPECT_EQ(run(arguments), 2) << arguments << "\n" << output_;
  }
  EXPECT_EQ(run_make_pki("", output_), 2);
}

}  // namespace
}  // namespace vx::key_server::testing
