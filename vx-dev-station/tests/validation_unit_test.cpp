// The pure parts of validation: the key scan, the signature check, the certificate chain,
// the checks of a read-back and the texts the window shows.
#include <gtest/gtest.h>

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <vx/fixtures/container_fixture.hpp>
#include <vx/fixtures/temp_dir.hpp>
#include <vx/fixtures/test_pki.hpp>

#include "vx/base/hex.hpp"
#include "vx/base/ossl.hpp"
#include "vx/station/applet_reset.hpp"
#include "vx/station/validation.hpp"

namespace vx::station {
namespace {

using provision::ReadBackCheck;

const Bytes kOid = *hex::decode("06082a8648ce3d030107");

// A P-256 key made by OpenSSL: its uncompressed public point and a signer.
struct P256 {
  ossl::Pkey key{EVP_EC_gen("P-256")};

  Bytes point() const {
    Bytes out(65);
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length);
    out.resize(length);
    return out;
  }
  // r ‖ s of an ECDSA-SHA256 signature over `message`.
  Bytes sign(ByteView message) const {
    ossl::MdCtx md(EVP_MD_CTX_new());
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

// One factory PKI with a fob certificate it issued, and a second PKI for what it did not issue.
class ReadBackChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = fixtures::make_certs_folder(dir_.path() / "certs");
    auto other = fixtures::make_certs_folder(dir_.path() / "other-certs");
    ASSERT_TRUE(pki && other);
    pki_ = std::move(*pki);
    other_ = std::move(*other);
    auto fob = fixtures::make_container_folder(pki_, dir_.path(), "FESN0001", std::string(40, 'a'));
    auto foreign = fixtures::make_container_folder(other_, dir_.path() / "o", "FESN0002", std::string(40, 'b'));
    ASSERT_TRUE(fob && foreign);
    device_ = fob->device_cert_der;
    foreign_device_ = foreign->device_cert_der;
  }

  // A report of a fob that gave back everything this PKI wrote, signature included.
  ValidationReport good_report() const {
    ValidationReport report;
    report.device_cert = device_;
    report.ica_cert = pki_.ica_cert_der;
    report.cms_cert = pki_.cms_root_cert_der;
    report.fesn = Bytes{'1'};
    report.spid = Bytes(40, 'a');
    report.signature = SignatureStatus::Valid;
    return report;
  }
  provision::WrittenObjects written() const {
    return {Bytes(40, 'a'), device_, pki_.ica_cert_der, pki_.cms_root_cert_der};
  }

  fixtures::TempDir dir_{"vx-read-back"};
  fixtures::TestPki pki_;
  fixtures::TestPki other_;
  Bytes device_;
  Bytes foreign_device_;
};

TEST_F(ReadBackChecks, CertificateChain) {
  EXPECT_TRUE(verify_certificate_chain(device_, pki_.ica_cert_der, pki_.cms_root_cert_der).has_value());
  struct Case {
    const char* name;
    Bytes device, ica, root;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"device certificate of another ICA", foreign_device_, pki_.ica_cert_der, pki_.cms_root_cert_der,
       "unable to get local issuer certificate"},
      {"ICA of another root", device_, pki_.ica_cert_der, other_.cms_root_cert_der,
       "unable to get local issuer certificate"},
      {"the ICA given as the device certificate", pki_.ica_cert_der, pki_.ica_cert_der, pki_.cms_root_cert_der,
       "the device certificate is not issued by the ICA"},
      {"not DER", Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, pki_.ica_cert_der, pki_.cms_root_cert_der,
       "the device certificate is not a DER certificate"},
      {"trailing bytes after the root", device_, pki_.ica_cert_der,
       [&] { Bytes b = pki_.cms_root_cert_der; b.push_back(0); return b; }(),
       "the CMS root certificate is not a DER certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = verify_certificate_chain(c.device, c.ica, c.root);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), c.error);
  }
}

TEST_F(ReadBackChecks, FailedChecksResultsAndTexts) {
  ValidationReport report = good_report();
  EXPECT_TRUE(report.failed_checks().empty());
  EXPECT_TRUE(check_read_back(report, nullptr).passed());
  const auto w = written();
  EXPECT_TRUE(check_read_back(report, &w).passed());

  report.cms_cert.reset();
  report.spid = Bytes{'a', 0xFF, 'b'};
  EXPECT_EQ(report.failed_checks(), (std::vector<ReadBackCheck>{ReadBackCheck::Certificates, ReadBackCheck::Chain}));
  ValidationResult result = validation_result("04a1", report);
  EXPECT_FALSE(result.passed);
  EXPECT_FALSE(result.read_back.chain_valid);
  EXPECT_EQ(result.error,
            "Validation failed: certificates not read: CMS; certificate chain not checked: certificates missing");
  EXPECT_EQ(result.spid, "a\uFFFDb");
  // After a run the chain goes through the root it wrote, and the SPID is compared.
  const auto after_run = check_read_back(report, &w);
  EXPECT_TRUE(check_passed(after_run, ReadBackCheck::Chain));
  EXPECT_EQ(after_run.failure_text(), "Validation failed: certificates not read: CMS; SPID differs: wrote " +
                                          std::string(40, 'a') + ", read a\uFFFDb");

  report = good_report();
  report.device_cert = foreign_device_;
  report.signature = SignatureStatus::Invalid;
  report.signature_detail = "ECDSA verify failed";
  report.fesn.reset();
  EXPECT_EQ(report.failed_checks(),
            (std::vector<ReadBackCheck>{ReadBackCheck::Chain, ReadBackCheck::Fesn, ReadBackCheck::Signature}));
  EXPECT_EQ(check_read_back(report, &w).failure_text(),
            "Validation failed: certificate chain invalid: unable to get local issuer certificate; device certificate "
            "differs from the one written; FESN not read; signature: ECDSA verify failed");
  report.signature_detail.reset();
  EXPECT_TRUE(validation_result("04a1", report).error.value_or("").ends_with("signature: verification failed"));

  provision::ValidationRecord unfinished{{}, "reconnect failed: no card"};
  EXPECT_FALSE(unfinished.passed());
  EXPECT_EQ(unfinished.failure_text(), "Validation failed: reconnect failed: no card");
  EXPECT_FALSE(provision::ValidationRecord{}.passed()) << "nothing checked is no pass";
}

TEST(ValidationError, Texts) {
  using Command = ValidationError::Command;
  EXPECT_EQ((ValidationError{ValidationError::Kind::CardRejected, Command::SelectApplet, 0x6A, 0x82, {}}).text(),
            "card rejected (SELECT VX): SW 6A82");
  EXPECT_EQ((ValidationError{ValidationError::Kind::CardRejected, Command::GetCertificate, 0x6A, 0x88, {}}).text(),
            "card rejected (GET CERTIFICATE): SW 6A88");
  EXPECT_EQ((ValidationError{ValidationError::Kind::ChainingLoop, {}, 0, 0, {}}).text(),
            "GET-RESPONSE chaining loop exceeded 32 iterations");
  EXPECT_EQ(value_text(std::nullopt), "");
}

}  // namespace
}  // namespace vx::station
