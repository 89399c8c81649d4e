// The pure parts of validation: the key scan, the signature check, the failed checks and
// the texts the window shows.
#include <gtest/gtest.h>

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "vx/base/hex.hpp"
#include "vx/station/applet_reset.hpp"
#include "vx/station/validation.hpp"

namespace vx::station {
namespace {

const Bytes kOid = *hex::decode("06082a8648ce3d030107");

// A P-256 key made by OpenSSL: its uncompressed public point and a signer.
struct P256 {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), &EVP_PKEY_free};

  Bytes point() const {
    Bytes out(65);
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length);
    out.resize(length);
    return out;
  }
  // r ‖ s of an ECDSA-SHA256 signature over `message`.
  Bytes sign(ByteView message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t length = 0;
    EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get());
    EVP_DigestSign(md.get(), nullptr, &length, message.data(), message.size());
    Bytes der(length);
    EVP_DigestSign(md.get(), der.data(), &length, message.data(), message.size());
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
    Bytes out(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
  }
};

// Bytes shaped like a certificate: some header, the curve identifier, filler, the point.
Bytes fake_cert(const Bytes& point, std::size_t gap, std::size_t tail) {
  Bytes cert(20, 0x30);
  cert.insert(cert.end(), kOid.begin(), kOid.end());
  cert.insert(cert.end(), gap, 0x11);
  cert.insert(cert.end(), {0x03, 0x42, 0x00});
  cert.insert(cert.end(), point.begin(), point.end());
  cert.insert(cert.end(), tail, 0x22);
  return cert;
}

TEST(PublicKeyScan, FindsThePointAfterTheCurveIdentifier) {
  const P256 key;
  const Bytes point = key.point();
  EXPECT_EQ(find_public_key(fake_cert(point, 5, 40)), point);
  // The point must end before the last bytes of the certificate: 65 + 3 bytes are needed
  // after the BIT STRING header's start, so a certificate ending right after it is rejected.
  EXPECT_EQ(find_public_key(fake_cert(point, 5, 1)), point);
  EXPECT_EQ(find_public_key(fake_cert(point, 5, 0)), std::nullopt);
  Bytes no_curve = fake_cert(point, 5, 40);
  no_curve[21] = 0x09;  // breaks the identifier
  EXPECT_EQ(find_public_key(no_curve), std::nullopt);
  EXPECT_EQ(find_public_key(Bytes(10, 0x00)), std::nullopt);
}

TEST(SignatureCheck, AcceptsOnlyTheRightKeyAndMessage) {
  const P256 key;
  const P256 other;
  const Bytes message(32, 0xC3);
  const Bytes signature = key.sign(message);
  EXPECT_TRUE(verify_p256(key.point(), message, signature));
  EXPECT_FALSE(verify_p256(other.point(), message, signature));
  EXPECT_FALSE(verify_p256(key.point(), Bytes(32, 0xC4), signature));
  Bytes flipped = signature;
  flipped[63] ^= 0x01;
  EXPECT_FALSE(verify_p256(key.point(), message, flipped));
  Bytes off_curve = key.point();
  off_curve[64] ^= 0x01;
  EXPECT_FALSE(verify_p256(off_curve, message, signature));
  EXPECT_FALSE(verify_p256(key.point(), message, Bytes(63, 0x01)));
}

TEST(ValidationReport, FailedChecksResultsAndTexts) {
  ValidationReport report;
  report.device_cert = Bytes{0x30};
  report.ica_cert = Bytes{0x30};
  report.fesn = Bytes{'1'};
  report.spid = Bytes{'a', 0xFF, 'b'};
  report.signature = SignatureStatus::Valid;
  EXPECT_EQ(report.failed_checks(), std::vector<std::string>{"certificates"});
  ValidationResult result = validation_result("04a1", report);
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.error, "validation checks failed");
  EXPECT_EQ(result.spid, "a\uFFFDb");

  report.cms_cert = Bytes{0x30};
  report.signature = SignatureStatus::Invalid;
  report.signature_detail = "ECDSA verify failed";
  report.fesn.reset();
  EXPECT_EQ(report.failed_checks(), (std::vector<std::string>{"FESN", "signature"}));
  EXPECT_EQ(validation_result("04a1", report).error, "ECDSA verify failed");
  report.signature_detail.reset();
  EXPECT_EQ(validation_result("04a1", report).error, "signature verification failed");

  EXPECT_EQ((ValidationError{ValidationError::Kind::CardRejected, "SELECT VX", 0x6A, 0x82, {}}).text(),
            "card rejected (SELECT VX): SW 6A82");
  EXPECT_EQ((ValidationError{ValidationError::Kind::ChainingLoop, {}, 0, 0, {}}).text(),
            "GET-RESPONSE chaining loop exceeded 32 iterations");
  EXPECT_EQ(value_text(std::nullopt), "");
}

TEST(GetStatus, PackageListedInTheTemplate) {
  struct Case {
    std::string data;
    bool listed;
  };
  const Case cases[] = {
      {"70204f08a000000151000000c5039e0000820fa00000039654530000000106000000", true},
      {"700f4f08a000000151000000c5039e0000", false},  // no package entry
      {"6f204f08a000000151000000c5039e0000820fa00000039654530000000106000000", false},  // not a 70 template
      {"7011820fa00000039654530000000106000000", true},
      {"7010820ea000000396545300000001060000", false},  // wrong length
      {"7002", false},  // shorter than 4 bytes
      {"70ff820fa00000039654530000000106000000", true},  // the template ends with the data
  };
  for (const auto& c : cases) EXPECT_EQ(package_listed(*hex::decode(c.data)), c.listed) << c.data;
}

}  // namespace
}  // namespace vx::station
