#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "vx/base/ossl.hpp"
#include "vx/key_server/crypto.hpp"
#include "vx/test_certs/certificate.hpp"

namespace vx::ulvo::test {
namespace {

ossl::Bio memory_bio() { return ossl::Bio(BIO_new(BIO_s_mem())); }

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// TLS certificates for a year, without an organisation.
constexpr long kTlsValidityDays = 365;

}  // namespace

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test fixture failed: %s\n", what);
  std::abort();
}

ossl::Pkey generate_rsa(int bits) {
  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  require(key != nullptr, "RSA key generation");
  return key;
}

ossl::Pkey generate_p256() {
  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  require(key != nullptr, "P-256 key generation");
  return key;
}

Bytes public_key_der(EVP_PKEY* key) {
  const int n = i2d_PUBKEY(key, nullptr);
  require(n > 0, "i2d_PUBKEY");
  Bytes der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  require(i2d_PUBKEY(key, &p) == n, "i2d_PUBKEY");
  return der;
}

std::string public_key_pem(EVP_PKEY* key, std::string_view label) {
  const Bytes der = public_key_der(key);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < der.size(); i += 48) {
    const std::size_t chunk = std::min<std::size_t>(48, der.size() - i);
    unsigned char line[66] = {};
    const int n = EVP_EncodeBlock(line, der.data() + i, static_cast<int>(chunk));
    out.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(n));
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

ossl::X509Ptr make_certificate(EVP_PKEY* key, std::string_view common_name, X509* issuer, EVP_PKEY* issuer_key) {
  test_certs::CertificateProfile profile;
  if (issuer == nullptr) {
    profile = test_certs::ca_profile({}, std::string(common_name), std::nullopt, kTlsValidityDays);
  } else {
    profile = test_certs::leaf_profile({}, std::string(common_name), "critical,digitalSignature,keyEncipherment",
                                       kTlsValidityDays);
    profile.extended_key_usage = "clientAuth";
  }
  auto cert = test_certs::issue_certificate(key, profile, issuer, issuer != nullptr ? issuer_key : key);
  require(cert.has_value(), "issuing a TLS certificate");
  return ossl::X509Ptr(cert->release());
}

std::string certificate_pem(X509* cert) {
  auto bio = memory_bio();
  require(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return bio_text(bio.get());
}

std::string private_key_pem(EVP_PKEY* key, KeyFile form, std::string_view passphrase) {
  auto bio = memory_bio();
  const std::string pass(passphrase);
  char* pass_data = const_cast<char*>(pass.c_str());
  const int pass_len = static_cast<int>(pass.size());
  int ok = 0;
  switch (form) {
    case KeyFile::Plain:
      ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyFile::EncryptedPbes2:
      ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), pass_data, pass_len, nullptr, nullptr);
      break;
    case KeyFile::EncryptedPbes1:
      ok = PEM_write_bio_PKCS8PrivateKey_nid(bio.get(), key, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, pass_data,
                                             pass_len, nullptr, nullptr);
      break;
    case KeyFile::Sec1:
      ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
  }
  require(ok == 1, "writing a private key");
  return bio_text(bio.get());
}

Bytes sha256(ByteView data) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

Bytes aes_cbc_encrypt_zero_iv(ByteView key, ByteView plain) {
  auto encrypted = key_server::aes_cbc_encrypt(key, plain);
  require(encrypted.has_value(), "AES-CBC encryption");
  return std::move(*encrypted);
}

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes out(n);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
  return out;
}

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  require(fd >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  require(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "bind to a free port");
  ::close(fd);
  return ntohs(address.sin_port);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  require(static_cast<bool>(out), "writing a fixture file");
}

}  // namespace vx::ulvo::test
