/*
 * Turns a private key file into PEM text holding the unencrypted key, kept in SecretBytes.
 * client_key_pem checks the text, reads a PEM block and, going by its label, either encodes the
 * DER again as it is or sends it through decrypt_pkcs8 first. An IdentityError built with true
 * concerns the passphrase; one from key_error concerns the file.
 */
#include "vx/ulvo/client_key.hpp"

#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "openssl_error.hpp"
#include "vx/base/ossl.hpp"
#include "vx/base/text.hpp"
#include "vx/ulvo/pem.hpp"

namespace vx::ulvo {
namespace {

bool legacy_encrypted(const PemBlock& block) {
  for (const auto& [name, value] : block.headers) {
    if (name == "Proc-Type" && value.find("ENCRYPTED") != std::string::npos) return true;
  }
  return false;
}

// An error of the key file itself, not of the passphrase.
std::unexpected<IdentityError> key_error(std::string text) { return std::unexpected(IdentityError{std::move(text)}); }

std::expected<SecretBytes, IdentityError> decrypt_pkcs8(ByteView der, ByteView passphrase) {
  // d2i_X509_SIG advances the pointer it is given, so it gets a cursor of its own.
  const unsigned char* cursor = der.data();
  const ossl::X509Sig sig(d2i_X509_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  if (!sig) return key_error("parse encrypted key DER: " + detail::openssl_error("not an EncryptedPrivateKeyInfo"));

  // PBES1 (DES, RC2, MD5) is not accepted: only the PKCS#5 v2 scheme.
  const X509_ALGOR* algorithm = nullptr;
  // The algorithm and the oid are borrowed from sig: they are not freed here and live only as long
  // as it does.
  X509_SIG_get0(sig.get(), &algorithm, nullptr);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  if (OBJ_obj2nid(oid) != NID_pbes2) {
    const char* name = OBJ_nid2ln(OBJ_obj2nid(oid));
    return key_error(std::string("decrypt private key: encryption scheme ") + (name != nullptr ? name : "unknown") +
                     " is not PBES2");
  }

  // Freeing clears the key bytes.
  const ossl::Pkcs8Info plain(
      PKCS8_decrypt_ex(sig.get(), reinterpret_cast<const char*>(passphrase.data()), static_cast<int>(passphrase.size()),
                       nullptr, nullptr));
  // A well-formed PBES2 key that does not decrypt: the passphrase is not the key's.
  if (!plain) {
    return std::unexpected(IdentityError{"decrypt private key: " + detail::openssl_error("decryption failed"), true});
  }

  // The call with a null pointer only measures. The second call writes and moves its pointer past
  // the last byte, so it works on a copy and out keeps its start.
  const int length = i2d_PKCS8_PRIV_KEY_INFO(plain.get(), nullptr);
  if (length <= 0) return key_error("decrypt private key: " + detail::openssl_error("cannot encode the key"));
  SecretBytes out(static_cast<std::size_t>(length));
  unsigned char* write = out.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(plain.get(), &write) != length) {
    return key_error("decrypt private key: " + detail::openssl_error("cannot encode the key"));
  }
  return out;
}

}  // namespace

std::expected<SecretBytes, IdentityError> client_key_pem(ByteView key_file, ByteView passphrase) {
  const std::string_view text(reinterpret_cast<const char*>(key_file.data()), key_file.size());
  if (!vx::is_valid_utf8(text)) return key_error("key is not valid UTF-8: invalid byte sequence");

  auto block = parse_pem_block(text);
  if (!block) return key_error("parse key PEM: " + block.error());
  // The DER of such a block is ciphertext under an ordinary key label; let through, it would be
  // encoded below as if it were a plain key.
  if (legacy_encrypted(*block)) {
    return key_error(
        "parse key PEM: legacy encrypted PEM (Proc-Type: 4,ENCRYPTED) is not supported; store the key as encrypted "
        "PKCS#8");
  }

  if (block->label != kLabelEncryptedPrivateKey) return encode_pem(kLabelPrivateKey, block->der.view());
  // An empty passphrase counts as none given and is reported as such, without trying to decrypt.
  if (passphrase.empty()) {
    return std::unexpected(IdentityError{"private key is encrypted but no passphrase provided", true});
  }
  auto der = decrypt_pkcs8(block->der.view(), passphrase);
  if (!der) return std::unexpected(der.error());
  return encode_pem(kLabelPrivateKey, der->view());
}

}  // namespace vx::ulvo
