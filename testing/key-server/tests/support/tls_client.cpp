/*
 * Gives the tests an HTTPS client and the requests they repeat. make_client loads the chosen
 * identity from the test PKI and turns on verification of the server. The form helpers encode
 * fields and attach the token header, and password_grant and request_seed build on them to fetch
 * tokens and a seed. Problems are recorded as test failures and an empty or partial result is
 * returned, so a caller continues unless it checks.
 */
#include "support/tls_client.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace vx::key_server::testing {

namespace {

// The caller owns the certificate; null means the file could not be opened or parsed.
X509* read_cert(const std::filesystem::path& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return cert;
}

EVP_PKEY* read_key(const std::filesystem::path& file, const char* passphrase) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>(passphrase));
  std::fclose(f);
  return key;
}

// The mask lets callers pass a whole byte for its low half: 0x2F gives F, and shifted right by 4
// it gives 2.
char hex_digit(int value) { return "0123456789ABCDEF"[value & 0x0F]; }

std::string url_encode(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      // A space becomes %20, not a plus sign, and a slash becomes %2F.
      out.push_back('%');
      out.push_back(hex_digit(byte >> 4));
      out.push_back(hex_digit(byte));
    }
  }
  return out;
}

httplib::Headers token_headers(const std::optional<std::string>& token) {
  httplib::Headers headers;
  // Without a token the header is left out altogether, which differs from sending it empty.
  if (token) headers.emplace("x-heliot-token", *token);
  return headers;
}

}  // namespace

// The trusted CA is a file name inside the test PKI, not a full path. With Identity::kNone the
// client presents no certificate.
std::unique_ptr<httplib::SSLClient> make_client(std::uint16_t port, Identity identity, const std::string& trusted_ca) {
  const TestPki& pki = test_pki();
  std::unique_ptr<httplib::SSLClient> client;
  if (identity == Identity::kNone) {
    client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
  } else {
    const bool station = identity == Identity::kStation;
    X509* cert = read_cert(pki.file(station ? "client.pem" : "other-client.pem"));
    EVP_PKEY* key = read_key(pki.file(station ? "client.key" : "other-client.key"), kTestPassphrase);
    EXPECT_NE(cert, nullptr);
    EXPECT_NE(key, nullptr);
    client = std::make_unique<httplib::SSLClient>("127.0.0.1", port, cert, key);
    // The client's TLS context holds its own references, so these are released here. Both calls
    // accept null, which matters because a failed EXPECT above does not stop the function.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  client->set_ca_cert_path(pki.file(trusted_ca).c_str());
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(std::chrono::seconds(10));
  client->set_read_timeout(std::chrono::seconds(30));
  return client;
}

std::string form_body(const Fields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += url_encode(name) + "=" + url_encode(value);
  }
  return body;
}

httplib::Result post_form(httplib::SSLClient& client, const std::string& path, const Fields& fields,
                          const std::optional<std::string>& token) {
  return client.Post(path.c_str(), token_headers(token), form_body(fields), "application/x-www-form-urlencoded");
}

httplib::Result put_form(httplib::SSLClient& client, const std::string& path, const Fields& fields,
                         const std::optional<std::string>& token) {
  return client.Put(path.c_str(), token_headers(token), form_body(fields), "application/x-www-form-urlencoded");
}

std::string path_of(const std::string& url) {
  const std::size_t scheme = url.find("://");
  // The search starts after the scheme, or its own slashes would match first: with `://` at
  // position 5 it begins at 8. A URL without a path gives "/".
  const std::size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

Tokens password_grant(httplib::SSLClient& client, const KeyServer& server) {
  auto result = post_form(client, path_of(server.token_url()),
                          {{"grant_type", "password"}, {"client_id", server.options().client_id}, {"username", ""}, {"password", ""}});
  Tokens tokens;
  EXPECT_TRUE(result) << httplib::to_string(result.error());
  // EXPECT_TRUE only records the failure, and an empty result must not be dereferenced below.
  if (!result) return tokens;
  EXPECT_EQ(result->status, 200) << result->body;
  // With exceptions off, invalid JSON gives a discarded value, for which is_object() is false.
  const auto body = nlohmann::json::parse(result->body, nullptr, false);
  if (body.is_object() && body.contains("access_token")) tokens.access = body["access_token"].get<std::string>();
  // A missing refresh token is no failure, since the server can be set not to issue one; only the
  // access token is required.
  if (body.is_object() && body.contains("refresh_token")) tokens.refresh = body["refresh_token"].get<std::string>();
  EXPECT_FALSE(tokens.access.empty()) << result->body;
  return tokens;
}

std::pair<std::string, std::string> request_seed(httplib::SSLClient& client, const KeyServer& server,
                                                 const std::string& token) {
  auto result = post_form(client, path_of(server.api_base_url()) + "/seeds", {}, token);
  EXPECT_TRUE(result);
  if (!result) return {};
  EXPECT_EQ(result->status, 200) << result->body;
  const auto body = nlohmann::json::parse(result->body, nullptr, false);
  // Both names are checked first, because operator[] on a const json requires the key to exist.
  if (!body.is_object() || !body.contains("seedUUID") || !body.contains("seed")) {
    ADD_FAILURE() << "seed answer: " << result->body;
    return {};
  }
  return {body["seedUUID"].get<std::string>(), body["seed"].get<std::string>()};
}

}  // namespace vx::key_server::testing
