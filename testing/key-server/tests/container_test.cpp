// The container as bytes: its layout read back by the tests' own reader, its signature
// checked by OpenSSL, and a fob's container opened field by field.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <random>

#include "support/container_reader.hpp"
#include "support/fob_exchange.hpp"
#include "vx/key_server/container_format.hpp"
#include "vx/key_server/container_key.hpp"
#include "vx/key_server/crypto.hpp"
#include "vx/key_server/fob_container.hpp"

namespace vx::key_server {
namespace {

using testing::read_container;
using testing::read_payload;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Encodes fields of 1, 0 and 300 bytes. Each has a two-byte length in front, so they take 3 + 2 +
// 302 = 307 bytes, which is the 0x133 in the header. With the 20 header bytes that makes 327,
// padded with zeros to 336, the next multiple of 16.
TEST(KeyServerPayloadEncoding, LaysOutFieldsAndPadsToBlocks) {
  const std::vector<Bytes> fields = {Bytes{0xAA}, Bytes{}, Bytes(300, 0x55)};
  auto plain = encode_payload(fields, PayloadWords{1, 3, 7});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->size() % 16, 0u);
  EXPECT_EQ(to_hex(ByteView(*plain).first(20)), "50415901" "00000001" "00000003" "00000007" "00000133");
  // The first field is length 0001 and byte aa, the empty one is just length 0000, and 01 is the
  // high byte of 300 = 0x012c.
  EXPECT_EQ(to_hex(ByteView(*plain).subspan(20, 6)), "0001aa0000" "01");
  auto read = read_payload(*plain);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fields, fields);
  // What follows the fields must be nothing but zeros, 336 - 20 - 307 = 9 of them.
  EXPECT_EQ(read->trailer, Bytes(plain->size() - 20 - 307, 0));
}

TEST(KeyServerPayloadEncoding, RefusesAFieldOverSixtyFourKilobytes) {
  // The length has two bytes, so 65535 is the longest field that fits. The first field sits on
  // that limit and the second is one byte over; the error counts from zero and has to name field
  // 1.
  const std::vector<Bytes> fields = {Bytes(65535), Bytes(65536)};
  auto plain = encode_payload(fields, {});
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("field 1"), std::string::npos) << plain.error();
}

// One checksum algorithm with the size and OpenSSL name of its digest, plus the number of extra
// bytes to leave in the header.
struct LayoutCase {
  std::uint8_t algorithm;
  std::size_t checksum_size;
  const char* digest;
  std::size_t gap;
};

// Gives each header field a value of its own, so that two swapped fields would show, and reads
// them back with the tests' separate reader. Each algorithm has a different number, and the digest
// sizes move everything that comes after the checksum.
TEST(KeyServerContainerLayout, HeaderFieldsSitWhereTheFormatSays) {
  const LayoutCase cases[] = {{0, 32, "SHA256", 0}, {1, 64, "SHA512", 0}, {2, 48, "SHA384", 0}, {3, 64, "SHA3-512", 5}};
  const Bytes payload(48, 0x11);
  for (const auto& c : cases) {
    HeaderFields header;
    header.word4 = 0x01020304;
    header.byte20 = 0x20;
    header.word21 = 0x0900;
    header.byte23 = 0x23;
    header.checksum_algorithm = c.algorithm;
    header.word_after_checksum = 0xA1B2C3D4;
    header.cid = bytes_of("cid-text");
    header.header_gap = c.gap;
    auto part = encode_signed_part(header, payload, 256);
    ASSERT_TRUE(part) << part.error();
    // The fixed parts take 93 bytes and the rest varies: 93 + 32 = 125 for SHA-256, and 93 + 64 +
    // 5 = 162 for SHA3-512 with its gap.
    const std::size_t h0 = 93 + c.checksum_size + c.gap;
    ASSERT_EQ(part->size(), h0 + payload.size());
    EXPECT_EQ(header_length(header), h0);

    Bytes whole = *part;
    // The encoder only announces the signature's length of 256; the signature has to be appended
    // afterwards, here as filler that is easy to recognise.
    whole.resize(whole.size() + 256, 0x77);
    auto read = read_container(whole);
    ASSERT_TRUE(read) << int{c.algorithm};
    EXPECT_EQ(read->start_code, 0x53454301u);
    EXPECT_EQ(read->word4, 0x01020304u);
    EXPECT_EQ(read->h0, h0);
    EXPECT_EQ(read->payload_length, 48u);
    EXPECT_EQ(read->signature_length, 256u);
    EXPECT_EQ(read->byte20, 0x20);
    EXPECT_EQ(read->word21, 0x0900);
    EXPECT_EQ(read->byte23, 0x23);
    EXPECT_EQ(read->checksum_algorithm, c.algorithm);
    // The checksum covers the payload alone and not the header.
    EXPECT_EQ(read->checksum, *digest(c.digest, payload));
    EXPECT_EQ(read->word_after_checksum, 0xA1B2C3D4u);
    Bytes cid = bytes_of("cid-text");
    // A shorter cid is filled up with zero bytes to the field's 64.
    cid.resize(64, 0);
    EXPECT_EQ(read->cid, cid);
    EXPECT_EQ(read->payload, payload);
    EXPECT_EQ(read->signature, Bytes(256, 0x77));
    EXPECT_EQ(to_hex(ByteView(*part).first(4)), "53454301");
  }
}

TEST(KeyServerContainerLayout, RefusesAnOverlongCidAndAnUnknownAlgorithm) {
  HeaderFields header;
  // One byte more than the 64 the field holds.
  header.cid = Bytes(65, 'c');
  EXPECT_FALSE(encode_signed_part(header, Bytes(16), 256));
  // Cleared so that the unknown algorithm is the only thing left to refuse; 0 to 3 are the known
  // ones.
  header.cid.clear();
  header.checksum_algorithm = 4;
  EXPECT_FALSE(encode_signed_part(header, Bytes(16), 256));
}

// The UID is read as one big-endian number, and its remainder by 10^10 is written with leading
// zeros. The cases cover a long UID, a short one that needs nine zeros, and both sides of the
// point where the digits wrap around.
TEST(KeyServerIdentifiers, FesnIsTheLastTenDecimalDigitsOfTheUid) {
  const std::pair<Bytes, const char*> cases[] = {
      {Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, "6952306183"},  // 283686952306183
      {Bytes{0x05}, "0000000005"},
      {Bytes{0x02, 0x54, 0x0B, 0xE3, 0xFF}, "9999999999"},  // 9999999999 itself
      {Bytes{0x02, 0x54, 0x0B, 0xE4, 0x00}, "0000000000"},  // 10^10
  };
  for (const auto& [uid, fesn] : cases) EXPECT_EQ(fesn_for_uid(uid), fesn) << to_hex(uid);
  // The spid must be 40 lower-case hex digits, the same for the same UID and different when a
  // single bit of the UID changes.
  const std::string spid = spid_for_uid(Bytes{0x04, 0xA1});
  EXPECT_EQ(spid.size(), 40u);
  EXPECT_TRUE(is_lower_hex(spid));
  EXPECT_EQ(spid, spid_for_uid(Bytes{0x04, 0xA1}));
  EXPECT_NE(spid, spid_for_uid(Bytes{0x04, 0xA2}));
}

// A whole fob container from fixed inputs, opened the way a station opens it.
class KeyServerFobContainer : public ::testing::Test {
 protected:
  // Generating an RSA key and a certificate chain is slow, so both are made once and shared by the
  // suite. The tests must therefore leave them unchanged.
  static void SetUpTestSuite() {
    signer_ = new SigningKey(*SigningKey::generate(2048));
    pki_ = new FobPki(*FobPki::generate());
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete pki_;
  }

  // Runs before each test with the same generator seed, so the tests all work on an equal
  // exchange. keys_ has its value by then, because member initialisers run before the
  // constructor's body.
  KeyServerFobContainer() {
    std::mt19937 rng(4242);  // fixed seed
    exchange_ = testing::simulated_exchange(keys_, rng);
    // The exchange goes through the JSON text and the strict parser instead of being copied field
    // by field, so the request has the form a real call would give it.
    auto request = parse_extra_data(testing::extra_json(exchange_), true);
    EXPECT_TRUE(request) << request.error();
    request_ = *request;
  }

  // What is left of a container after opening. fields stays empty when the decrypted payload
  // cannot be read, while plain still holds the bytes.
  struct Opened {
    testing::ReadContainer container;
    Bytes plain;  // the payload decrypted under the container key
    std::vector<Bytes> fields;
    BuiltContainer built;
  };

  // Derives the container key, builds a container with the given faults, then parses it and
  // decrypts it with the key a station would use. An empty result means that building or parsing
  // failed.
  std::optional<Opened> build(const ContainerFaults& faults) {
    auto key = derive_container_key(default_seed_prefix(), seed_);
    EXPECT_TRUE(key);
    // The materials only point to the keys and certificates, so key has to stay alive until the
    // container is built.
    ContainerMaterials materials{&keys_, &*key, signer_, pki_, "c1d2", 0x0900, 17};
    auto built = build_fob_container(request_, materials, faults);
    EXPECT_TRUE(built) << (built ? "" : built.error());
    if (!built) return std::nullopt;
    std::string error;
    auto container = read_container(built->bytes, &error);
    EXPECT_TRUE(container) << error;
    if (!container) return std::nullopt;
    auto plain = aes_cbc_decrypt(key->view(), container->payload);
    EXPECT_TRUE(plain);
    auto payload = read_payload(*plain, &error);
    // Not treated as an error: under the wrong payload key the content is unreadable by design,
    // and that test needs plain to show it.
    if (!payload) return Opened{*container, *plain, {}, std::move(*built)};
    return Opened{*container, *plain, payload->fields, std::move(*built)};
  }

  StaticKeys keys_ = development_keys();
  Bytes seed_ = Bytes(16, 0x5A);
  testing::FobExchange exchange_;
  FobRequest request_;
  static SigningKey* signer_;
  static FobPki* pki_;
};

SigningKey* KeyServerFobContainer::signer_ = nullptr;
FobPki* KeyServerFobContainer::pki_ = nullptr;

// Returns the public key of a DER certificate, or null if it does not parse. The caller owns the
// key and has to free it.
EVP_PKEY* public_key_of(const Bytes& der) {
  // d2i_X509 moves the pointer it is given, so it gets a copy.
  const unsigned char* cursor = der.data();
  X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (cert == nullptr) return nullptr;
  // This takes a reference of its own, which is why the certificate can be freed before the key is
  // used.
  EVP_PKEY* key = X509_get_pubkey(cert);
  X509_free(cert);
  return key;
}

bool issued_by(const Bytes& der, const Bytes& issuer_der) {
  EVP_PKEY* issuer_key = public_key_of(issuer_der);
  const unsigned char* cursor = der.data();
  X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  // X509_verify checks the signature with the issuer's key and nothing else; names and validity
  // dates are not compared.
  const bool ok = cert != nullptr && issuer_key != nullptr && X509_verify(cert, issuer_key) == 1;
  X509_free(cert);
  EVP_PKEY_free(issuer_key);
  return ok;
}

// The public point of a P-256 scalar, uncompressed.
Bytes public_point(ByteView scalar) {
  // Multiplies the curve's generator by the scalar. The uncompressed form is a leading byte and
  // two 32-byte coordinates, 65 bytes in all.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* d = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
  EC_POINT* point = EC_POINT_new(group);
  EC_POINT_mul(group, point, d, nullptr, nullptr, nullptr);
  Bytes out(65);
  EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  EC_POINT_free(point);
  BN_free(d);
  EC_GROUP_free(group);
  return out;
}

// Gives the certificate's public point in the same 65-byte form as public_point(), so the two can
// be compared directly. A certificate that does not parse gives an empty result.
Bytes certificate_point(const Bytes& der) {
  EVP_PKEY* key = public_key_of(der);
  Bytes out(65);
  std::size_t length = 0;
  if (key == nullptr || EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", out.data(), out.size(), &length) != 1) {
    out.clear();
  }
  EVP_PKEY_free(key);
  out.resize(length);
  return out;
}

// Builds without faults and compares each item with its source: the exchange, the UID, the PKI or
// the values put into the materials.
TEST_F(KeyServerFobContainer, CarriesTheFobsItems) {
  auto opened = build({});
  ASSERT_TRUE(opened);
  const auto& f = opened->fields;
  ASSERT_EQ(f.size(), 13u);
  EXPECT_EQ(opened->container.word21, 0x0900);
  EXPECT_EQ(opened->container.word_after_checksum, 17u);
  EXPECT_EQ(to_hex(f[kFieldUid]), exchange_.uid_text);
  EXPECT_EQ(f[kFieldFesn], bytes_of(fesn_for_uid(request_.uid)));
  EXPECT_EQ(f[kFieldSpid], bytes_of(spid_for_uid(request_.uid)));
  EXPECT_EQ(f[kFieldIrk].size(), 16u);
  EXPECT_EQ(f[kFieldIcaCert], pki_->ica_der());
  EXPECT_EQ(f[kFieldRootCert], pki_->root_der());
  // The chain is checked link by link: device by intermediate, intermediate by root, and the root
  // by itself.
  EXPECT_TRUE(issued_by(f[kFieldDeviceCert], pki_->ica_der()));
  EXPECT_TRUE(issued_by(pki_->ica_der(), pki_->root_der()));
  EXPECT_TRUE(issued_by(pki_->root_der(), pki_->root_der()));
  EXPECT_TRUE(testing::pkcs1_signature_valid(opened->container, signer_->public_key_pem()));
  // The signature is as long as the modulus, 2048 / 8 = 256 bytes.
  EXPECT_EQ(opened->container.signature.size(), 256u);
}

// Ties the session keys to the exchange in two ways: the S-MAC key must reproduce both
// cryptograms, and the other two keys must equal those derived directly from the static keys.
TEST_F(KeyServerFobContainer, SessionKeysBelongToTheFobsExchange) {
  auto opened = build({});
  ASSERT_TRUE(opened);
  const auto& f = opened->fields;
  ASSERT_EQ(f[kFieldSMac].size(), 16u);
  auto crypto = card_cryptogram(f[kFieldSMac], exchange_.host, exchange_.card);
  EXPECT_EQ(*crypto, exchange_.card_cryptogram);
  EXPECT_EQ(f[kFieldHostCryptogram], *host_cryptogram(f[kFieldSMac], exchange_.host, exchange_.card));
  auto expected = derive_session_keys(keys_, exchange_.host, exchange_.card);
  EXPECT_EQ(f[kFieldSEnc], Bytes(expected->s_enc.view().begin(), expected->s_enc.view().end()));
  EXPECT_EQ(f[kFieldSRmac], Bytes(expected->s_rmac.view().begin(), expected->s_rmac.view().end()));
}

TEST_F(KeyServerFobContainer, PrivateKeyOpensUnderTheDekToTheCertificatesKey) {
  auto opened = build({});
  ASSERT_TRUE(opened);
  const Bytes& blob = opened->fields[kFieldPrivateKey];
  // A 32-byte private scalar and one full block of padding.
  ASSERT_EQ(blob.size(), 48u);
  auto plain = aes_cbc_decrypt(keys_.dek, blob);
  ASSERT_TRUE(plain);
  // The last block is 80 and then 15 zero bytes, written as 30 hex zeros.
  EXPECT_EQ(to_hex(ByteView(*plain).subspan(32)), "80" + std::string(30, '0'));
  // Calculating the public point from the decrypted scalar proves that key and certificate belong
  // together.
  EXPECT_EQ(public_point(ByteView(*plain).first(32)), certificate_point(opened->fields[kFieldDeviceCert]));
}

// Request, keys and signer are the same for both builds, so the differences can only come from a
// device key made anew for each container.
TEST_F(KeyServerFobContainer, EachContainerHasAFreshFobKey) {
  auto first = build({});
  auto second = build({});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->fields[kFieldPrivateKey], second->fields[kFieldPrivateKey]);
  EXPECT_NE(first->fields[kFieldDeviceCert], second->fields[kFieldDeviceCert]);
}

// Each block starts from fresh faults and sets one, then checks that this part is broken and that
// its neighbours still hold.
TEST_F(KeyServerFobContainer, FaultsBreakWhatTheySay) {
  {
    ContainerFaults faults;
    faults.bad_signature = true;
    auto opened = build(faults);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(testing::pkcs1_signature_valid(opened->container, signer_->public_key_pem()));
    EXPECT_EQ(opened->fields.size(), 13u) << "only the signature is wrong";
  }
  {
    ContainerFaults faults;
    faults.signature_form = SignatureForm::kRawDigest;
    auto opened = build(faults);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(testing::raw_digest_signature_valid(opened->container, signer_->public_key_pem()));
    // The two signature forms exclude each other: one that passes as a raw digest must fail the
    // PKCS#1 check.
    EXPECT_FALSE(testing::pkcs1_signature_valid(opened->container, signer_->public_key_pem()));
  }
  {
    ContainerFaults faults;
    faults.wrong_session_keys = true;
    auto opened = build(faults);
    ASSERT_TRUE(opened);
    const auto& f = opened->fields;
    EXPECT_NE(*card_cryptogram(f[kFieldSMac], exchange_.host, exchange_.card), exchange_.card_cryptogram);
    EXPECT_EQ(f[kFieldHostCryptogram], *host_cryptogram(f[kFieldSMac], exchange_.host, exchange_.card))
        << "the host cryptogram goes with the (wrong) keys";
    EXPECT_TRUE(testing::pkcs1_signature_valid(opened->container, signer_->public_key_pem()));
  }
  {
    ContainerFaults faults;
    faults.wrong_payload_key = true;
    auto opened = build(faults);
    ASSERT_TRUE(opened);
    EXPECT_NE(to_hex(ByteView(opened->plain).first(4)), "50415901") << "the payload must not open";
    // The signature still verifies, so a station would notice this fault only after decrypting.
    EXPECT_TRUE(testing::pkcs1_signature_valid(opened->container, signer_->public_key_pem()));
  }
}

// Decrypts the private key blob under the real DEK in each form and looks for the padding tail at
// the place where that form should have it.
TEST_F(KeyServerFobContainer, PrivateKeyBlobForms) {
  struct Case {
    PrivateKeyBlob form;
    std::size_t size;
    std::size_t tail_from;   // where the decrypted blob's 80 00.. tail starts
    bool tail_expected;      // whether it is there
  };
  // With kPaddingAt31 the tail begins one byte early and takes the place of the scalar's last
  // byte, while the blob stays at 48 bytes. With kWrongDek the size is right but the tail decrypts
  // to something else, and with kShort the padding block is missing.
  const Case cases[] = {{PrivateKeyBlob::kNormal, 48, 32, true},
                        {PrivateKeyBlob::kPaddingAt31, 48, 31, true},
                        {PrivateKeyBlob::kWrongDek, 48, 32, false},
                        {PrivateKeyBlob::kShort, 32, 32, false}};
  for (const auto& c : cases) {
    ContainerFaults faults;
    faults.private_key = c.form;
    auto opened = build(faults);
    ASSERT_TRUE(opened);
    const Bytes& blob = opened->fields[kFieldPrivateKey];
    ASSERT_EQ(blob.size(), c.size) << static_cast<int>(c.form);
    auto plain = aes_cbc_decrypt(keys_.dek, blob);
    ASSERT_TRUE(plain);
    // The limit keeps the start inside the data. For the 32-byte blob it equals the size, so the
    // tail is empty and cannot match.
    const std::string tail = to_hex(ByteView(*plain).subspan(std::min(c.tail_from, plain->size())));
    // The tail runs to byte 48, two hex digits per byte: from 32 it is 80 and 30 zeros, from 31 it
    // is 80 and 32 zeros.
    const std::string wanted = "80" + std::string(2 * (48 - c.tail_from - 1), '0');
    EXPECT_EQ(tail == wanted, c.tail_expected) << static_cast<int>(c.form) << " " << tail;
  }
}

TEST_F(KeyServerFobContainer, FieldCountAndUnknownFields) {
  ContainerFaults faults;
  // Ten regular fields and two unknown ones give 12. The unknown ones come last, so the positions
  // of the regular fields do not move.
  faults.field_count = 10;
  faults.unknown_fields = 2;
  faults.checksum_algorithm = 1;
  auto opened = build(faults);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->fields.size(), 12u);
  // Tells the certificate from its neighbours by size alone.
  EXPECT_EQ(opened->fields[9].size() > 100, true) << "position 9 is still the device certificate";
  EXPECT_EQ(opened->fields[10], bytes_of("unknown field"));
  EXPECT_EQ(opened->container.checksum_algorithm, 1);
  // Algorithm 1 has a 64-byte checksum and there is no gap, so the header is 157 bytes long.
  EXPECT_EQ(opened->container.h0, 93u + 64u);
}

}  // namespace
}  // namespace vx::key_server
