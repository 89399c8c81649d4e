// The station's TLS identity: the private key file in its forms and passphrase cases, the
// PEM codec it goes through, and building the HTTPS client from the configured files.
#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "vx/ulvo/client_key.hpp"
#include "vx/ulvo/curl_client.hpp"
#include "vx/ulvo/pem.hpp"

namespace vx::ulvo {
namespace {

using test::KeyFile;

constexpr std::string_view kPassphrase = "correct horse battery";

ByteView bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }
std::string text_of(const SecretBytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// One P-256 client key in every file form, its certificate and a CA, made once.
class TlsFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = test::generate_p256().release();
    other_key_ = test::generate_p256().release();
    ca_key_ = test::generate_p256().release();
    auto ca = test::make_certificate(ca_key_, "Test CA");
    ca_pem_ = new std::string(test::certificate_pem(ca.get()));
    auto cert = test::make_certificate(key_, "station TPS-01", ca.get(), ca_key_);
    cert_pem_ = new std::string(test::certificate_pem(cert.get()));
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(other_key_);
    EVP_PKEY_free(ca_key_);
    delete ca_pem_;
    delete cert_pem_;
  }

  std::string key_file(KeyFile form) const { return test::private_key_pem(key_, form, kPassphrase); }

  // Settings over files written into `dir`; an empty text leaves its file out.
  static UlvoClientSettings settings_in(const std::filesystem::path& dir, std::string_view ca, std::string_view cert,
                                        std::string_view key, std::string_view passphrase) {
    UlvoClientSettings s;
    s.ca_certificate_path = (dir / "ca.pem").string();
    s.client_certificate_path = (dir / "client.pem").string();
    s.client_key_path = (dir / "client.key").string();
    if (!ca.empty()) test::write_file(s.ca_certificate_path, ca);
    if (!cert.empty()) test::write_file(s.client_certificate_path, cert);
    if (!key.empty()) test::write_file(s.client_key_path, key);
    s.key_passphrase = SecretBytes(bytes_of(passphrase));
    s.timeout = std::chrono::milliseconds(5000);
    s.base_url = "https://127.0.0.1:1";
    return s;
  }
  UlvoClientSettings settings_with(std::string_view ca, std::string_view cert, std::string_view key,
                                   std::string_view passphrase) const {
    return settings_in(dir_.path(), ca, cert, key, passphrase);
  }

  fixtures::TempDir dir_{"vx-ulvo-tls"};
  static inline EVP_PKEY* key_ = nullptr;
  static inline EVP_PKEY* other_key_ = nullptr;
  static inline EVP_PKEY* ca_key_ = nullptr;
  static inline std::string* ca_pem_ = nullptr;
  static inline std::string* cert_pem_ = nullptr;
};

TEST_F(TlsFiles, PlainAndDecryptedKeysBecomeTheSamePlainPkcs8Pem) {
  const std::string plain = key_file(KeyFile::Plain);
  // OpenSSL's own plain PKCS#8 PEM is the reference for the re-encoding, line for line.
  const auto from_plain = client_key_pem(bytes_of(plain), {});
  ASSERT_TRUE(from_plain.has_value()) << from_plain.error().text;
  EXPECT_EQ(text_of(*from_plain), plain);
  const auto from_plain_with_pass = client_key_pem(bytes_of(plain), bytes_of(kPassphrase));
  ASSERT_TRUE(from_plain_with_pass.has_value()) << from_plain_with_pass.error().text;
  EXPECT_EQ(text_of(*from_plain_with_pass), plain);

  const auto decrypted = client_key_pem(bytes_of(key_file(KeyFile::EncryptedPbes2)), bytes_of(kPassphrase));
  ASSERT_TRUE(decrypted.has_value()) << decrypted.error().text;
  EXPECT_EQ(text_of(*decrypted), plain);
}

TEST_F(TlsFiles, EncryptedKeyPassphraseCases) {
  const std::string encrypted = key_file(KeyFile::EncryptedPbes2);
  const auto empty = client_key_pem(bytes_of(encrypted), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), (IdentityError{"private key is encrypted but no passphrase provided", true}));

  // A prefix of the right passphrase, as typing it produces, and a different one: the
  // operator's to correct.
  for (std::string_view wrong : {kPassphrase.substr(0, 7), std::string_view("Correct horse battery")}) {
    const auto result = client_key_pem(bytes_of(encrypted), bytes_of(wrong));
    ASSERT_FALSE(result.has_value()) << wrong;
    EXPECT_TRUE(result.error().text.starts_with("decrypt private key: ")) << result.error().text;
    EXPECT_TRUE(result.error().passphrase) << result.error().text;
    EXPECT_EQ(result.error().text.find(wrong), std::string::npos) << "the passphrase is never quoted";
  }
}

TEST_F(TlsFiles, OnlyPbes2IsAcceptedForEncryptedKeys) {
  const auto result = client_key_pem(bytes_of(key_file(KeyFile::EncryptedPbes1)), bytes_of(kPassphrase));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            IdentityError{"decrypt private key: encryption scheme pbeWithSHA1And3-KeyTripleDES-CBC is not PBES2"})
      << "the key file's fault, not the passphrase's";
}

TEST_F(TlsFiles, OtherLabelsAreRelabelledWithTheirBytesUnchanged) {
  const std::string sec1 = key_file(KeyFile::Sec1);
  ASSERT_TRUE(sec1.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  const auto original = parse_pem_block(sec1);
  ASSERT_TRUE(original.has_value()) << original.error();
  const auto result = client_key_pem(bytes_of(sec1), {});
  ASSERT_TRUE(result.has_value()) << result.error().text;
  const auto relabelled = parse_pem_block(text_of(*result));
  ASSERT_TRUE(relabelled.has_value()) << relabelled.error();
  EXPECT_EQ(relabelled->label, "PRIVATE KEY");
  EXPECT_TRUE(std::equal(relabelled->der.view().begin(), relabelled->der.view().end(), original->der.view().begin(),
                         original->der.view().end()));
}

TEST_F(TlsFiles, UnreadableKeyTextsAreRejectedInOrder) {
  const std::string encrypted = key_file(KeyFile::EncryptedPbes2);
  std::string broken_der = encrypted;
  broken_der.replace(broken_der.find('\n') + 1, 4, "AAAA");  // first DER bytes no longer a SEQUENCE
  const struct {
    std::string file;
    const char* passphrase;
    std::string error;
  } cases[] = {
      {"\xff\xfe key", "", "key is not valid UTF-8: invalid byte sequence"},
      {"no key here\n", "", "parse key PEM: no PEM BEGIN line found"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n", "", "parse key PEM: missing END line for PRIVATE KEY"},
      {"-----BEGIN PRIVATE KEY-----\nA*AA\n-----END PRIVATE KEY-----\n", "",
       "parse key PEM: invalid Base64 in PRIVATE KEY block: invalid symbol '*' at offset 1"},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n"
       "-----END RSA PRIVATE KEY-----\n",
       "x",
       "parse key PEM: legacy encrypted PEM (Proc-Type: 4,ENCRYPTED) is not supported; store the key as encrypted "
       "PKCS#8"},
      {broken_der, "x", ""},  // prefix checked below
  };
  for (const auto& c : cases) {
    const auto result = client_key_pem(bytes_of(c.file), bytes_of(c.passphrase));
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_FALSE(result.error().passphrase) << result.error().text;
    if (c.error.empty()) {
      EXPECT_TRUE(result.error().text.starts_with("parse encrypted key DER: ")) << result.error().text;
    } else {
      EXPECT_EQ(result.error().text, c.error);
    }
  }
}

TEST(Pem, EncodesInLinesOf64AndReadsBackAnyLabel) {
  std::mt19937 rng(20241215);
  for (std::size_t length : {0U, 1U, 47U, 48U, 49U, 96U, 500U}) {
    const Bytes der = test::random_bytes(rng, length);
    const SecretBytes pem = encode_pem("SOME LABEL", der);
    const std::string text = text_of(pem);
    ASSERT_TRUE(text.starts_with("-----BEGIN SOME LABEL-----\n")) << text;
    ASSERT_TRUE(text.ends_with("-----END SOME LABEL-----\n")) << text;
    std::size_t start = text.find('\n') + 1;
    const std::size_t body_end = text.rfind("-----END");
    while (start < body_end) {
      const std::size_t end = text.find('\n', start);
      EXPECT_LE(end - start, 64U) << length;
      EXPECT_GT(end - start, 0U) << length;
      if (text.find('\n', end + 1) < body_end) {
        EXPECT_EQ(end - start, 64U) << "only the last line is short";
      }
      start = end + 1;
    }
    // CRLF line ends and surrounding text are accepted on the way back.
    std::string crlf = "preamble\r\n";
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const auto block = parse_pem_block(crlf + "trailer");
    ASSERT_TRUE(block.has_value()) << block.error();
    EXPECT_EQ(block->label, "SOME LABEL");
    EXPECT_EQ(Bytes(block->der.view().begin(), block->der.view().end()), der);
  }
}

TEST_F(TlsFiles, HttpClientIsBuiltFromTheConfiguredFiles) {
  test::LogCapture logs;
  const std::string plain = key_file(KeyFile::Plain);
  const auto settings = settings_with(*ca_pem_, *cert_pem_, key_file(KeyFile::EncryptedPbes2), kPassphrase);
  const auto client = build_http_client(settings);
  ASSERT_TRUE(client.has_value()) << client.error().text;
  EXPECT_TRUE(logs.contains("CA cert loaded (" + std::to_string(ca_pem_->size()) + " bytes)"));
  // The identity is the certificate file, a line feed and the plain key PEM.
  EXPECT_TRUE(logs.contains("client identity: " + std::to_string(cert_pem_->size() + 1 + plain.size()) + " bytes"));
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());
  EXPECT_FALSE(logs.mentions(kPassphrase));
}

TEST_F(TlsFiles, BuildFailuresNameTheirStep) {
  const std::string encrypted = key_file(KeyFile::EncryptedPbes2);
  const std::string plain = key_file(KeyFile::Plain);
  const std::string other_plain = test::private_key_pem(other_key_, KeyFile::Plain);
  const std::string ca_path = (dir_.path() / "ca.pem").string();
  const struct {
    std::string ca, cert, key, passphrase;
    std::string error;  // a prefix, followed by the library's cause, when it ends in ": "
    bool wrong_passphrase = false;  // the passphrase is what is wrong
  } cases[] = {
      {"", *cert_pem_, plain, "", "read CA cert " + ca_path + ": No such file or directory"},
      {"not a certificate", *cert_pem_, plain, "", "parse CA cert " + ca_path + ": "},
      {*ca_pem_, "", plain, "", "read client cert: No such file or directory"},
      {*ca_pem_, *cert_pem_, "", "", "read key: No such file or directory"},
      {*ca_pem_, *cert_pem_, encrypted, "", "private key is encrypted but no passphrase provided", true},
      {*ca_pem_, *cert_pem_, encrypted, "wrong", "decrypt private key: ", true},
      {*ca_pem_, *cert_pem_, other_plain, "",
       "load client identity: the private key does not belong to the client certificate"},
      {*ca_pem_, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", plain, "", "load client identity: "},
      {*ca_pem_, *cert_pem_, key_file(KeyFile::Sec1), "", "load client identity: "},  // re-labelled, not converted
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    const auto client = build_http_client(settings_with(c.ca, c.cert, c.key, c.passphrase));
    ASSERT_FALSE(client.has_value()) << c.error;
    EXPECT_EQ(client.error().passphrase, c.wrong_passphrase) << client.error().text;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(client.error().text.starts_with(c.error)) << client.error().text;
      EXPECT_GT(client.error().text.size(), c.error.size()) << "a cause follows";
    } else {
      EXPECT_EQ(client.error().text, c.error);
    }
  }
}

TEST_F(TlsFiles, DisabledValidationIsWarnedAboutBeforeAnyFileIsRead) {
  test::LogCapture logs;
  auto settings = settings_with("", "", "", "");
  settings.accept_invalid_certs = true;
  const auto client = build_http_client(settings);
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().text.starts_with("read CA cert ")) << client.error().text;
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{
                "TLS: server certificate validation is DISABLED (accept_invalid_certs=true) — dev configuration only"});
}

TEST_F(TlsFiles, RequestsThatGetNoAnswerReturnTheTransportError) {
  const auto client = build_http_client(settings_with(*ca_pem_, *cert_pem_, key_file(KeyFile::Plain), ""));
  ASSERT_TRUE(client.has_value()) << client.error().text;
  const struct {
    std::string url;
    const char* fragment;
  } cases[] = {
      {"https://127.0.0.1:" + std::to_string(test::closed_port()) + "/seeds", "127.0.0.1"},
      {"http://127.0.0.1:" + std::to_string(test::closed_port()) + "/seeds", "http"},  // only HTTPS is spoken
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = c.url;
    request.body = "a=b";
    const auto response = (*client)->send(request);
    ASSERT_FALSE(response.has_value()) << c.url;
    EXPECT_NE(response.error().find(c.fragment), std::string::npos) << response.error();
  }
  HttpRequest bad_header;
  bad_header.url = cases[0].url;
  bad_header.headers.push_back({"x-test", "line\r\nbreak"});
  const auto refused = (*client)->send(bad_header);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid value for header x-test");
}

}  // namespace
}  // namespace vx::ulvo
