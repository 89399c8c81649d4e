// The container signature: the SubjectPublicKeyInfo reader, both accepted block forms, and
// the mismatch text, with keys and signatures made by OpenSSL.
#include "vx/ulvo/signature.hpp"

#include <gtest/gtest.h>

#include <random>

#include "server_container.hpp"
#include "test_support.hpp"
#include "vx/base/hex.hpp"

namespace vx::ulvo {
namespace {

// Shares two RSA keys among its tests, because generating them for each test would be slow. The
// suite owns them through raw pointers: `release` hands them over at set-up, and tear-down frees
// them.
class Signature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signer_ = test::generate_rsa(2048).release();
    other_ = test::generate_rsa(2048).release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(signer_);
    EVP_PKEY_free(other_);
  }

  // Builds a container and parses it back, so the tests start from what the client's own parser
  // yields. The generator is seeded afresh on each call, which gives the same 64 payload bytes
  // every time; only the form and the key vary. A parse failure aborts, since gtest's ASSERT
  // macros cannot be used in a function that returns a value. The default key is read at each
  // call, after set-up has filled it.
  static ParsedContainer container(test::SignatureForm form, EVP_PKEY* key = signer_) {
    std::mt19937 rng(99);
    test::ContainerParts parts;
    parts.encrypted_payload = test::random_bytes(rng, 64);
    parts.form = form;
    auto parsed = parse_container(test::build_container(key, parts));
    if (!parsed) std::abort();
    return std::move(*parsed);
  }

  static inline EVP_PKEY* signer_ = nullptr;
  static inline EVP_PKEY* other_ = nullptr;
};

TEST_F(Signature, BothBlockFormsVerify) {
  const std::string pem = test::public_key_pem(signer_);
  for (auto form : {test::SignatureForm::Pkcs1, test::SignatureForm::ZeroPadded}) {
    const auto result = verify_container_signature(container(form), pem);
    EXPECT_TRUE(result.has_value()) << result.error();
  }
}

// The label in the BEGIN and END lines is not held against the key: the content stays the same
// SubjectPublicKeyInfo under each of these names.
TEST_F(Signature, AnyPemLabelServesWhenTheContentIsAKey) {
  for (const char* label : {"RSA PUBLIC KEY", "CERTIFICATE", "ANYTHING"}) {
    const auto result = verify_container_signature(container(test::SignatureForm::Pkcs1), test::public_key_pem(signer_, label));
    EXPECT_TRUE(result.has_value()) << label << ": " << result.error();
  }
}

TEST_F(Signature, AChangedByteOrAnotherKeyIsAMismatchWithItsBlockAndDigest) {
  ParsedContainer tampered = container(test::SignatureForm::Pkcs1);
  // Flips one bit in the first byte after the header, once parsing is done, so only the signature
  // check can notice the change.
  tampered.raw[tampered.header.header_length] ^= 0x01;
  // The signed range is the header plus the payload, without the signature behind it. The error
  // has to show the digest of the changed bytes, so it is computed after the flip.
  const Bytes digest = test::sha256(ByteView(tampered.raw).first(tampered.header.header_length + tampered.header.payload_length));
  const auto result = verify_container_signature(tampered, test::public_key_pem(signer_));
  ASSERT_FALSE(result.has_value());
  // The signature itself is intact, so its block is the PKCS#1 encoding of the old digest.
  EXPECT_EQ(result.error(), "RSA mismatch: dec[0..16]=00 01 FF FF FF FF FF FF FF FF FF FF FF FF FF FF hash=" +
                                hex::encode_upper(digest));

  // Signed with one key and checked with the other, so the recovered block is effectively random
  // and its exact bytes cannot be predicted. The test therefore checks only the start of the
  // message and that no PKCS#1 padding appears there.
  const auto foreign = verify_container_signature(container(test::SignatureForm::Pkcs1, other_), test::public_key_pem(signer_));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().starts_with("RSA mismatch: dec[0..16]=")) << foreign.error();
  EXPECT_EQ(foreign.error().find("=00 01 FF FF"), std::string::npos) << foreign.error();
}

TEST_F(Signature, EmptySignatureAndUnreadableKeys) {
  // The second row pairs an empty signature with an unusable key and still expects the signature's
  // error, which fixes the order of the checks: the signature's length comes before the PEM is
  // read.
  const struct {
    test::SignatureForm form;
    std::string pem;
    std::string error;
  } cases[] = {
      {test::SignatureForm::Empty, test::public_key_pem(signer_), "Container signature is empty — cannot verify"},
      {test::SignatureForm::Empty, "no key", "Container signature is empty — cannot verify"},
      {test::SignatureForm::Pkcs1, "no key", "parse PEM: no PEM BEGIN line found"},
      {test::SignatureForm::Pkcs1, "-----BEGIN PUBLIC KEY-----\nMAA=\n-----END PUBLIC KEY-----\n",
       "expected AlgorithmIdentifier SEQUENCE"},
  };
  for (const auto& c : cases) {
    const auto result = verify_container_signature(container(c.form), c.pem);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

// The expected errors go through the structure from the outside in: outer SEQUENCE and its length,
// algorithm identifier, BIT STRING, unused bits, inner SEQUENCE, then the two INTEGERs. The reader
// reports the first fault it meets, so an input must be valid up to the point its case is about.
TEST(Spki, ReaderErrors) {
  const struct {
    const char* der;
    const char* error;
  } cases[] = {
      {"", "expected SEQUENCE tag"},
      {"3100", "expected SEQUENCE tag"},
      {"30", "unexpected end of ASN.1"},
      {"3082", "ASN.1 length truncated"},
      {"308201", "ASN.1 length truncated"},
      {"300500", "ASN.1 length truncated"},
      {"3084ffffffff00", "ASN.1 length truncated"},                    // over 32 bits
      {"3089010000000000000000", "ASN.1 length truncated"},            // over 64 bits
      {"3088ffffffffffffffff", "ASN.1 length truncated"},
      {"30023100", "expected AlgorithmIdentifier SEQUENCE"},
      {"3000", "expected AlgorithmIdentifier SEQUENCE"},
      {"30023000", "expected BIT STRING tag"},
      {"300430000400", "expected BIT STRING tag"},
      {"300430000300", "ASN.1 BIT STRING length out of bounds"},
      {"30053000030500", "ASN.1 BIT STRING length out of bounds"},
      {"3009300003850000000100", "ASN.1 BIT STRING length out of bounds"},
      {"30053000030101", "expected zero unused bits"},
      {"30053000030100", "expected inner SEQUENCE"},
      {"300730000303003100", "expected inner SEQUENCE"},
      {"300730000303003000", "expected INTEGER (n)"},
      {"30083000030400300500", "ASN.1 length truncated"},
      {"300a30000306003003020105", "expected INTEGER (e)"},
      {"300b300003070030040201050300", "expected INTEGER (e)"},
      {"300b300003070030040201050201", "unexpected end of ASN.1"},
  };
  for (const auto& c : cases) {
    const auto key = read_rsa_spki(*hex::decode(c.der));
    ASSERT_FALSE(key.has_value()) << c.der;
    EXPECT_EQ(key.error(), c.error) << c.der;
  }
}

// Only the modulus is stripped: it comes back as c501 without its leading zero byte, while the
// exponent keeps its own and reads 0001. The spaces in the literal rely on `hex::decode` skipping
// them.
TEST(Spki, ReadsModulusAndExponentWithTheirLengthForms) {
  // Algorithm identifier content is skipped unread; the modulus loses its leading zeros.
  const auto key = read_rsa_spki(*hex::decode("3081143003ffffff030d003081090203 00c5 01 0202 0001"));
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(hex::encode(key->modulus), "c501");
  EXPECT_EQ(hex::encode(key->exponent), "0001");

  auto rsa = test::generate_rsa(2048);
  const auto real = read_rsa_spki(test::public_key_der(rsa.get()));
  ASSERT_TRUE(real.has_value()) << real.error();
  // 2048 / 8 = 256. DER puts a zero byte before a modulus whose top bit is set, so a size of 257
  // would mean that byte had been kept.
  EXPECT_EQ(real->modulus.size(), 256U);
  EXPECT_EQ(hex::encode(real->exponent), "010001");
}

TEST(RsaDigest, SmallOrZeroModuliNeverValidate) {
  const Bytes digest(32, 0x11);
  // n = 0xFF...FB (31 bytes), e = 1: the signature maps to itself, so even a signature
  // equal to the digest cannot produce a 32-byte block.
  const RsaPublicKey small{Bytes(31, 0xFF), Bytes{0x01}};
  const auto result = verify_rsa_digest(Bytes(31, 0x11), small, digest);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "RSA mismatch: dec[0..16]=11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 hash=" +
                                std::string(64, '1'));

  // An empty modulus counts as zero. Reducing by zero has no result, so this must end in an error
  // of its own and not in a mismatch.
  const auto zero = verify_rsa_digest(Bytes{0x05}, RsaPublicKey{Bytes{}, Bytes{0x03}}, digest);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), "RSA modulus is zero");

  // With e = 1 and a 32-byte modulus above it, a signature equal to the digest is the
  // zero-padded form with no padding at all.
  const RsaPublicKey exact{Bytes(32, 0xFF), Bytes{0x01}};
  EXPECT_TRUE(verify_rsa_digest(digest, exact, digest).has_value());

  // One byte over the limit: with the 16384 bits the message names, 16384 / 8 + 1 = 2049 bytes.
  // The signature and digest are the pair that has just verified, so only the size of the modulus
  // can cause the refusal.
  const RsaPublicKey huge{Bytes(kMaxModulusBits / 8 + 1, 0xFF), Bytes{0x01}};
  const auto too_big = verify_rsa_digest(digest, huge, digest);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "RSA modulus larger than 16384 bits");
}

}  // namespace
}  // namespace vx::ulvo
