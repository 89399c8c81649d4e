// Folders written by the fixture generator (independent code on OpenSSL) read back through
// the container reader, with OpenSSL as the judge of the key material.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "vx/base/hex.hpp"
#include "vx/base/ossl.hpp"
#include "vx/fixtures/container_fixture.hpp"
#include "vx/fixtures/demo_set.hpp"
#include "vx/fixtures/naming.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "vx/source/container_folder.hpp"
#include "vx/source/container_parsers.hpp"
#include "vx/source/container_source.hpp"
#include "vx/source/item_tags.hpp"

namespace vx::source {
namespace {

using Pkey = ossl::Pkey;
using Cert = ossl::X509Ptr;

// Accepts both PKCS#8 and SEC 1 input, as d2i_AutoPrivateKey works out the form itself. The result
// owns the key and is null when parsing fails.
Pkey parse_private_key(ByteView der) {
  // The d2i functions advance the pointer they are given, so they get a copy.
  const unsigned char* cursor = der.data();
  return Pkey(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
}

Cert parse_cert(ByteView der) {
  const unsigned char* cursor = der.data();
  return Cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

// OpenSSL's own idea of the private value, 32 bytes big-endian.
std::string openssl_scalar_hex(EVP_PKEY* key) {
  // Starting from null makes OpenSSL allocate the BIGNUM, which this function must then free.
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &value) != 1) return "no private value";
  Bytes out(32);
  // Pads with leading zeros to exactly 32 bytes, so a scalar with a zero top byte still compares
  // equal as hex. A value that needs more room returns -1.
  const int written = BN_bn2binpad(value, out.data(), 32);
  // Wipes the private value before its memory is released.
  BN_clear_free(value);
  return written == 32 ? hex::encode(out) : "does not fit";
}

// Returns the first item with this tag, or null. The pointer leads into the caller's vector and is
// good only while that vector lives unchanged.
const PersoItem* find_item(const std::vector<PersoItem>& items, const ItemTag& tag) {
  for (const PersoItem& item : items) {
    if (item.tag == Bytes(tag.begin(), tag.end())) return &item;
  }
  return nullptr;
}

// One PKI for the suite: generating CA keys is the slow part.
class FixtureFolders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<fixtures::TempDir>("vx-source-fixtures");
    auto made = fixtures::make_certs_folder(temp_->path() / "certs");
    if (made) {
      pki_ = std::make_unique<fixtures::TestPki>(std::move(*made));
    } else {
      // Kept for SetUp, whose assertion then fails each test with this text before its body can
      // use the null pki_.
      pki_error_ = made.error();
    }
  }
  // Released here, in reverse order of creation, and not left to static destruction at exit.
  static void TearDownTestSuite() {
    pki_.reset();
    temp_.reset();
  }
  void SetUp() override { ASSERT_TRUE(pki_) << pki_error_; }

  static inline std::unique_ptr<fixtures::TempDir> temp_;
  static inline std::unique_ptr<fixtures::TestPki> pki_;
  static inline std::string pki_error_;
};

TEST_F(FixtureFolders, CertsFolderLoadsAsTheFactoryCerts) {
  const auto certs = load_factory_certs(pki_->certs_dir.string());
  ASSERT_TRUE(certs.has_value()) << certs.error();
  EXPECT_EQ(certs->ica, pki_->ica_cert_der);
  EXPECT_EQ(certs->cms_root, pki_->cms_root_cert_der);
}

TEST_F(FixtureFolders, BothKeyEncodingsYieldTheKeysScalarAndTheCertMatchesTheKey) {
  const auto certs = load_factory_certs(pki_->certs_dir.string());
  ASSERT_TRUE(certs.has_value()) << certs.error();
  const struct {
    fixtures::KeyEncoding encoding;
    const char* structure_start;  // the version INTEGER that tells the two apart
  } cases[] = {{fixtures::KeyEncoding::Pkcs8, "020100"}, {fixtures::KeyEncoding::Sec1, "020101"}};
  // Incremented before use, so the two encodings get indexes 101 and 102, and with them names of
  // their own under the same parent folder.
  std::size_t index = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(fixtures::key_encoding_name(c.encoding)));
    ++index;
    const auto fob =
        fixtures::make_container_folder(*pki_, temp_->path() / "containers", fixtures::fesn_for_index(index),
                                        fixtures::spid_for_index(index), {c.encoding});
    ASSERT_TRUE(fob.has_value()) << fob.error();

    // The file is the form asked for: SEC 1 ECPrivateKey has version 1 right after the
    // outer header, PKCS#8 version 0.
    const ByteView key_der = fob->private_key_der.view();
    // A second byte of 0x81 means one more length byte follows, so 30 81 87 is a three-byte
    // header, while a short form such as 30 77 takes two. This covers contents of up to 255 bytes.
    const std::size_t header = key_der[1] == 0x81 ? 3 : 2;
    EXPECT_EQ(hex::encode(key_der.subspan(header, 3)), c.structure_start);

    const Pkey key = parse_private_key(key_der);
    ASSERT_TRUE(key);
    const std::string openssl_scalar = openssl_scalar_hex(key.get());
    // Three sources must agree on the scalar: OpenSSL's parse, the reader's scan of the raw DER,
    // and the value the generator reported.
    const auto scanned = find_ec_scalar(key_der);
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    EXPECT_EQ(hex::encode(scanned->view()), openssl_scalar);
    EXPECT_EQ(hex::encode(fob->scalar.view()), openssl_scalar);

    const Cert device = parse_cert(fob->device_cert_der);
    ASSERT_TRUE(device);
    // Returns 1 only when the certificate's public key belongs to this private key.
    EXPECT_EQ(X509_check_private_key(device.get(), key.get()), 1);
    const Cert ica = parse_cert(pki_->ica_cert_der);
    ASSERT_TRUE(ica);
    // Checks just the signature against the ICA's public key, not validity dates or a chain. The
    // get0 call lends the key, so it isn't freed here and ica must stay alive.
    EXPECT_EQ(X509_verify(device.get(), X509_get0_pubkey(ica.get())), 1);

    const auto items = read_container_folder(fob->folder, *certs);
    ASSERT_TRUE(items.has_value()) << items.error();
    ASSERT_EQ(items->size(), 6u);
    // The lookups here dereference find_item directly, so they count on each tag being among the
    // six items.
    EXPECT_EQ(hex::encode(find_item(*items, kTagPrivateKey)->value.view()), openssl_scalar);
    EXPECT_EQ(hex::encode(find_item(*items, kTagBleIrk)->value.view()), hex::encode(fob->irk.view()));
    EXPECT_EQ(hex::encode(find_item(*items, kTagDeviceCertificate)->value.view()), hex::encode(fob->device_cert_der));
    // The SPID item holds the characters of the text, not decoded hex, so it is compared as a
    // string. The reference is good while items lives.
    const auto& spid = find_item(*items, kTagSpid)->value;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(spid.data()), spid.size()), fob->spid);
  }
}

TEST_F(FixtureFolders, DemoSetServesEveryFobThroughAContainerSource) {
  const auto set = fixtures::make_demo_set(temp_->path() / "demo", 4);
  ASSERT_TRUE(set.has_value()) << set.error();
  // The demo set comes with a PKI of its own, so its certs folder is loaded here, not the suite's.
  const auto certs = load_factory_certs(set->pki.certs_dir.string());
  ASSERT_TRUE(certs.has_value()) << certs.error();
  ASSERT_EQ(set->containers.size(), 4u);
  for (const auto& fob : set->containers) {
    // The last byte is the character code of the FESN's last character: one ending in '7' gives
    // 0x37. The same UID goes to the source and to fetch, so the UID check passes.
    const Bytes uid{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, static_cast<std::uint8_t>(fob.fesn.back())};
    // Just the key sizes are chosen here; this test doesn't look at the keys again.
    ContainerSource source(fob.folder, *certs, uid, ChannelKeys{SecretBytes(16), SecretBytes(16), SecretBytes(16)},
                           SecretBytes(16));
    const auto input = source.fetch(uid);
    ASSERT_TRUE(input.has_value()) << input.error().text();
    EXPECT_EQ(input->container_name, fob.fesn + "-" + fob.spid);
    EXPECT_EQ(hex::encode(find_item(input->items, kTagPrivateKey)->value.view()), hex::encode(fob.scalar.view()));
    EXPECT_EQ(hex::encode(find_item(input->items, kTagBleIrk)->value.view()), hex::encode(fob.irk.view()));
  }
}

}  // namespace
}  // namespace vx::source
