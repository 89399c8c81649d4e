/*
 * Makes the inputs of the tests at run time: keys, certificates, PEM texts, payloads and signed
 * containers, plus a log capture and small socket and file helpers. For a container, fob_fields()
 * gives the field list, payload_bytes() frames it, and build_container() takes the payload already
 * encrypted, adds header and checksum and signs the whole. Random content comes from a generator
 * the caller passes in, so a seed repeats it, while generated keys differ on each run. A helper
 * whose set-up fails ends the process instead of returning an error. LogCapture replaces the log
 * pipeline of the whole process while it lives.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "vx/base/ossl.hpp"

namespace vx::station::ulvo::test {
namespace {


// Ends the whole test program, not just the running test, so the helpers can return plain values
// and their callers need no error path.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test fixture failed: %s\n", what);
  std::abort();
}

// An ordinary function and not assert(): the OpenSSL calls written in its argument must run in
// release builds too.
void require(bool ok, const char* what) {
  if (!ok) die(what);
}

ossl::Bio memory_bio() { return ossl::Bio(BIO_new(BIO_s_mem())); }

// The data pointer belongs to the BIO and the text has no terminating zero, so it is copied by
// length while the BIO is still alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Lowest byte first: 0x00000102 becomes 02 01 00 00.
void put_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Highest byte first: 0x00000102 becomes 00 00 01 02.
void put_be32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Bytes of checksum for algorithm numbers 0 to 3. Any other number gives 0, so a container with an
// unlisted algorithm can still be built, with no checksum bytes in it.
std::size_t checksum_size(std::uint8_t algorithm) {
  constexpr std::size_t kSizes[] = {32, 64, 48, 64};
  return algorithm < 4 ? kSizes[algorithm] : 0;
}

}  // namespace

// The cast matters: the bit count is a variadic argument that OpenSSL reads as a size_t, and a
// plain int would be read with the wrong width.
Pkey generate_rsa(int bits) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  require(key != nullptr, "RSA key generation");
  return key;
}

Pkey generate_p256() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  require(key != nullptr, "P-256 key generation");
  return key;
}

// The first call only measures. The second writes and moves the pointer past the end, which is why
// it gets `p` and not the vector's own pointer.
Bytes public_key_der(EVP_PKEY* key) {
  const int n = i2d_PUBKEY(key, nullptr);
  require(n > 0, "i2d_PUBKEY");
  Bytes der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  require(i2d_PUBKEY(key, &p) == n, "i2d_PUBKEY");
  return der;
}

// Wraps the key in PEM by hand so that the label can be any text. 48 bytes encode to 64
// characters, the usual PEM line, and as 48 is a multiple of 3 only the last line can have
// padding. A 294-byte key gives six full lines and one of 8 characters for the last 6 bytes.
std::string public_key_pem(EVP_PKEY* key, std::string_view label) {
  const Bytes der = public_key_der(key);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < der.size(); i += 48) {
    const std::size_t chunk = std::min<std::size_t>(48, der.size() - i);
    // Room for 64 characters and the zero that EVP_EncodeBlock adds.
    unsigned char line[66] = {};
    const int n = EVP_EncodeBlock(line, der.data() + i, static_cast<int>(chunk));
    out.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(n));
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

// With no issuer and no issuer key the certificate is self-signed. The two are looked at
// separately, so a test can name one issuer and sign with another key.
Cert make_certificate(EVP_PKEY* key, std::string_view common_name, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  require(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago to 365 days from now, so small clock differences do not matter.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn(common_name);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The name is copied here, so in the self-signed case the CN must already be in it. `name`
  // points into the certificate and is not freed separately.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  // Signing comes last because the signature covers the fields set above. It returns the
  // signature's length, hence the test for more than 0.
  require(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string certificate_pem(X509* cert) {
  auto bio = memory_bio();
  require(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return bio_text(bio.get());
}

// The passphrase counts only for the two encrypted forms; Plain and Sec1 ignore it.
std::string private_key_pem(EVP_PKEY* key, KeyFile form, std::string_view passphrase) {
  auto bio = memory_bio();
  const std::string pass(passphrase);
  char* pass_data = const_cast<char*>(pass.c_str());
  const int pass_len = static_cast<int>(pass.size());
  // Stays 0 if `form` is none of the cases, and the check at the end then stops the run.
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
      // The traditional form follows the key type: SEC1 for an EC key, but PKCS#1 for an RSA key.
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

std::size_t rsa_size(EVP_PKEY* key) { return static_cast<std::size_t>(EVP_PKEY_get_size(key)); }

// Applies the private key to `block` as it is, with no padding or hash. The block must be exactly
// as long as the modulus, 256 bytes for a 2048-bit key, and its value below the modulus.
Bytes rsa_raw_private(EVP_PKEY* key, ByteView block) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  require(ctx && EVP_PKEY_sign_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1,
          "raw RSA set-up");
  std::size_t n = rsa_size(key);
  Bytes out(n);
  require(EVP_PKEY_sign(ctx.get(), out.data(), &n, block.data(), block.size()) == 1, "raw RSA private operation");
  out.resize(n);
  return out;
}

// Takes the message and not its digest, as SHA-256 is part of the call. PKCS#1 v1.5 is OpenSSL's
// default padding for RSA, so none is set. The first EVP_DigestSign only asks for the size.
Bytes rsa_sign_pkcs1(EVP_PKEY* key, ByteView message) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  std::size_t n = 0;
  require(ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx.get(), nullptr, &n, message.data(), message.size()) == 1,
          "RSA signing set-up");
  Bytes out(n);
  require(EVP_DigestSign(ctx.get(), out.data(), &n, message.data(), message.size()) == 1, "RSA signing");
  out.resize(n);
  return out;
}

// Any key that is not 16 bytes long is taken as AES-256, so it must then have 32. Padding is off:
// `plain` must be a multiple of 16 bytes, or the final step fails and the run stops.
Bytes aes_cbc_encrypt_zero_iv(ByteView key, ByteView plain) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  const unsigned char iv[16] = {};
  Bytes out(plain.size() + 16);
  int n = 0;
  int final_n = 0;
  require(ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &final_n) == 1,
          "AES-CBC encryption");
  out.resize(static_cast<std::size_t>(n + final_n));
  return out;
}

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes out(n);
  // Draws int because the standard does not allow an 8-bit type for this distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
  return out;
}

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Each field follows its length in two bytes, high byte first, so a field must stay below 65536
// bytes. The last header word counts the list without the trailer: fields of 1 and 7 bytes give 2
// + 1 + 2 + 7 = 12.
Bytes payload_bytes(const std::vector<Bytes>& fields, ByteView trailer) {
  Bytes list;
  for (const auto& field : fields) {
    list.push_back(static_cast<std::uint8_t>(field.size() >> 8));
    list.push_back(static_cast<std::uint8_t>(field.size()));
    list.insert(list.end(), field.begin(), field.end());
  }
  Bytes out;
  put_be32(out, 0x50415901);
  put_be32(out, 0x00000001);
  put_be32(out, 0x00000002);
  put_be32(out, 0x00000003);
  put_be32(out, static_cast<std::uint32_t>(list.size()));
  out.insert(out.end(), list.begin(), list.end());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

Bytes build_container(EVP_PKEY* signer, const ContainerParts& parts) {
  const std::size_t c = checksum_size(parts.checksum_algorithm);
  // An Empty signature never touches `signer`, and the header then states a signature length of 0.
  const std::size_t k = parts.form == SignatureForm::Empty ? 0 : rsa_size(signer);
  // Where the payload starts: five 32-bit words, five single bytes, one more word and 64 bytes
  // make 93, then come the checksum and the gap. A 32-byte checksum and no gap give 125. A change
  // to the fields below must change the 93 as well.
  const auto h0 = static_cast<std::uint32_t>(93 + c + parts.gap_before_payload);
  Bytes out;
  put_be32(out, 0x53454301);
  put_le32(out, 0x00000102);
  put_le32(out, h0);
  put_le32(out, static_cast<std::uint32_t>(parts.encrypted_payload.size()));
  put_le32(out, static_cast<std::uint32_t>(k));
  out.push_back(0x01);
  out.push_back(0x03);  // u16 0x0203, little-endian
  out.push_back(0x02);
  out.push_back(0x04);
  out.push_back(parts.checksum_algorithm);
  const Bytes digest = sha256(parts.encrypted_payload);
  // Repeats the SHA-256 digest to fill the size, so only a 32-byte checksum is a plain digest of
  // the payload; 48 bytes are the digest and its first 16 bytes again.
  for (std::size_t i = 0; i < c; ++i) out.push_back(digest[i % digest.size()]);
  put_le32(out, 0x05060708);
  for (std::size_t i = 0; i < 64; ++i) out.push_back(static_cast<std::uint8_t>('C' + i % 16));
  out.insert(out.end(), parts.gap_before_payload, 0xEE);
  out.insert(out.end(), parts.encrypted_payload.begin(), parts.encrypted_payload.end());

  // Both forms sign all that is in `out` so far, header and gap included, so nothing may be added
  // between here and the signature.
  if (parts.form == SignatureForm::Pkcs1) {
    const Bytes signature = rsa_sign_pkcs1(signer, out);
    out.insert(out.end(), signature.begin(), signature.end());
  } else if (parts.form == SignatureForm::ZeroPadded) {
    // Zeros in front bring the 32-byte hash to the modulus length, 224 of them for a 256-byte key,
    // and keep the value below the modulus.
    Bytes block(k - 32, 0x00);
    const Bytes hash = sha256(out);
    block.insert(block.end(), hash.begin(), hash.end());
    const Bytes signature = rsa_raw_private(signer, block);
    out.insert(out.end(), signature.begin(), signature.end());
  }
  return out;
}

// A braced list is evaluated from left to right, so the same seed gives the same fields. A new
// random field shifts the content of those drawn after it.
std::vector<Bytes> fob_fields(std::mt19937& rng, ByteView dek) {
  Bytes scalar_block = random_bytes(rng, 32);
  // 80 and fifteen zeros bring the 32 bytes to 48, three AES blocks, since the encryption below
  // adds no padding itself.
  scalar_block.push_back(0x80);
  scalar_block.insert(scalar_block.end(), 15, 0x00);
  Bytes certificate = random_bytes(rng, 600);
  // A DER header for the outer sequence: 0x0254 is 596, and with these 4 bytes that makes the 600.
  // What follows is random, so the certificate does not parse any further.
  certificate[0] = 0x30;
  certificate[1] = 0x82;
  certificate[2] = 0x02;
  certificate[3] = 0x54;
  return {
      random_bytes(rng, 7),                                       // UID
      random_bytes(rng, 8),                                       // FESN
      ascii("0123456789abcdef0123456789abcdef01234567"),          // SPID
      Bytes{0x01},                                                // Authenticated
      random_bytes(rng, 16),                                      // S-ENC
      random_bytes(rng, 16),                                      // S-MAC
      random_bytes(rng, 16),                                      // S-RMAC
      random_bytes(rng, 8),                                       // Host Crypto
      aes_cbc_encrypt_zero_iv(dek, scalar_block),                 // Fob Priv Key
      certificate,                                                // Fob Pub Cert
      random_bytes(rng, 16),                                      // IRK
      random_bytes(rng, 400),                                     // ICA
      random_bytes(rng, 350),                                     // ROOT
  };
}

// The hook holds state_ and not `this`. It copies the event's texts first, so the lock is held
// just for the push.
LogCapture::LogCapture() {
  log::PipelineOptions options;
  options.filter = *log::Filter::parse("trace");
  options.console = nullptr;
  options.color = false;
  options.hooks.push_back([state = state_](const log::Event& event) {
    Line line{event.level, std::string(event.target), std::string(event.message),
              std::vector<log::Field>(event.fields.begin(), event.fields.end())};
    const std::lock_guard lock(state->mutex);
    state->lines.push_back(std::move(line));
  });
  log::install(std::move(options));
}

// Installs the station's default filter with no console and no hook, not the pipeline that was
// there before, so captures must not be nested.
LogCapture::~LogCapture() { log::install(log::PipelineOptions{log::Filter::station_default(), nullptr, false, {}}); }

// Returns a copy made under the lock, so callers can walk it while other threads go on logging.
std::vector<LogCapture::Line> LogCapture::lines() const {
  const std::lock_guard lock(state_->mutex);
  return state_->lines;
}

// Takes exactly this level, not the levels above it.
std::vector<std::string> LogCapture::messages(log::Level level) const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    if (line.level == level) out.push_back(line.message);
  }
  return out;
}

// The whole message must be equal; mentions() looks for a part.
bool LogCapture::contains(std::string_view message) const {
  for (const auto& line : lines()) {
    if (line.message == message) return true;
  }
  return false;
}

// Searches messages and field values, but not field names or targets.
bool LogCapture::mentions(std::string_view text) const {
  for (const auto& line : lines()) {
    if (line.message.find(text) != std::string::npos) return true;
    for (const auto& field : line.fields) {
      if (field.value.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

// Port 0 lets the system choose a free port, which getsockname() then reads back. The socket never
// listens and is closed here, so a connect to that port is refused.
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

// Replaces an existing file, but the folder must exist already. A file that could not be opened
// also ends in the check below.
void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  require(static_cast<bool>(out), "writing a fixture file");
}

}  // namespace vx::station::ulvo::test
