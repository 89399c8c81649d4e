// The verdict on a fob's read-back: what was read, whether the certificates chain up to the
// CMS root, and, after a run, whether the fob holds what the run wrote.
#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "vx/station/validation.hpp"
#include "vx/base/ossl.hpp"

namespace vx::station {
namespace {

// The whole of `der` as one certificate, or nothing.
ossl::X509Ptr parse_der(ByteView der) {
  const unsigned char* cursor = der.data();
  ossl::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!certificate || cursor != der.data() + der.size()) return nullptr;
  return certificate;
}

std::string shown(const std::optional<Bytes>& value) {
  const std::string text = value_text(value);
  return text.empty() ? "(nothing)" : text;
}

using provision::ReadBackCheck;

provision::CheckOutcome outcome(ReadBackCheck check, std::optional<std::string> failure) {
  return {check, !failure.has_value(), failure.value_or("")};
}

}  // namespace

std::expected<void, std::string> verify_certificate_chain(ByteView device_cert, ByteView ica_cert,
                                                          ByteView cms_cert) {
  const ossl::X509Ptr device = parse_der(device_cert);
  const ossl::X509Ptr ica = parse_der(ica_cert);
  const ossl::X509Ptr root = parse_der(cms_cert);
  if (!device) return std::unexpected("the device certificate is not a DER certificate");
  if (!ica) return std::unexpected("the ICA certificate is not a DER certificate");
  if (!root) return std::unexpected("the CMS root certificate is not a DER certificate");

  const ossl::X509Store store(X509_STORE_new());
  const ossl::X509Stack untrusted(sk_X509_new_null());
  const ossl::X509StoreCtx context(X509_STORE_CTX_new());
  if (!store || !untrusted || !context || X509_STORE_add_cert(store.get(), root.get()) != 1 ||
      sk_X509_push(untrusted.get(), ica.get()) <= 0 ||
      X509_STORE_CTX_init(context.get(), store.get(), device.get(), untrusted.get()) != 1) {
    ERR_clear_error();
    return std::unexpected("certificate chain check could not be set up");
  }
  // The root is the only anchor (the system's trust store is never consulted), and validity
  // dates are not judged against this station's clock: what is checked is that the fob
  // carries the chain the factory issued.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  const int verified = X509_verify_cert(context.get());
  const int code = X509_STORE_CTX_get_error(context.get());
  ERR_clear_error();
  if (verified != 1) {
    return std::unexpected(std::string(X509_verify_cert_error_string(code)));
  }
  // device → ICA → root, not the device certificate signed by the root directly.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  if (chain == nullptr || sk_X509_num(chain) != 3 || X509_cmp(sk_X509_value(chain, 1), ica.get()) != 0) {
    return std::unexpected("the device certificate is not issued by the ICA");
  }
  return {};
}

provision::ValidationRecord check_read_back(const ValidationReport& report, const provision::WrittenObjects* written) {
  provision::ValidationRecord record;
  auto& checks = record.checks;

  std::vector<std::string> missing;
  if (!report.device_cert) missing.emplace_back("device");
  if (!report.ica_cert) missing.emplace_back("ICA");
  if (!report.cms_cert) missing.emplace_back("CMS");
  std::optional<std::string> unread;
  if (!missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    unread = fmt::format("certificates not read: {}", names);
  }
  checks.push_back(outcome(ReadBackCheck::Certificates, unread));

  // The chain of the fob's device certificate, through the certificates the run wrote when
  // there was a run, else through those the fob holds.
  const std::optional<Bytes>& ica = written && written->ica_cert ? written->ica_cert : report.ica_cert;
  const std::optional<Bytes>& root = written && written->cms_cert ? written->cms_cert : report.cms_cert;
  std::optional<std::string> chain_failure;
  if (!report.device_cert || !ica || !root) {
    chain_failure = "certificate chain not checked: certificates missing";
  } else if (auto chained = verify_certificate_chain(*report.device_cert, *ica, *root); !chained) {
    chain_failure = "certificate chain invalid: " + chained.error();
  }
  checks.push_back(outcome(ReadBackCheck::Chain, chain_failure));

  if (written && written->device_cert) {
    std::optional<std::string> differs;
    if (!report.device_cert || *report.device_cert != *written->device_cert) {
      differs = "device certificate differs from the one written";
    }
    checks.push_back(outcome(ReadBackCheck::DeviceCertificate, differs));
  }

  checks.push_back(
      outcome(ReadBackCheck::Fesn, report.fesn ? std::nullopt : std::optional<std::string>("FESN not read")));

  std::optional<std::string> spid_failure;
  if (!report.spid) {
    spid_failure = "SPID not read";
  } else if (written && written->spid && *report.spid != *written->spid) {
    spid_failure = fmt::format("SPID differs: wrote {}, read {}", shown(written->spid), shown(report.spid));
  }
  checks.push_back(outcome(ReadBackCheck::Spid, spid_failure));

  std::optional<std::string> signature_failure;
  if (report.signature != SignatureStatus::Valid) {
    signature_failure = "signature: " + report.signature_detail.value_or("verification failed");
  }
  checks.push_back(outcome(ReadBackCheck::Signature, signature_failure));
  // A fob that stopped answering is no fob that fails its checks: the verdict is the
  // interruption's (a lifted fob is laid back, not set aside); the checks stay on record.
  if (report.interrupted) {
    record.error = "read-back interrupted: " + report.interrupted->text();
    record.error_kind = provision::error_kind(*report.interrupted);
  }
  return record;
}

bool check_passed(const provision::ValidationRecord& record, ReadBackCheck check) {
  for (const auto& outcome : record.checks) {
    if (outcome.check == check) return outcome.passed;
  }
  return false;
}

ReadBackFlags read_back_flags(const provision::ValidationRecord& record) {
  ReadBackFlags flags;
  flags.checked = !record.checks.empty();
  flags.certificates_present = check_passed(record, ReadBackCheck::Certificates);
  flags.chain_valid = check_passed(record, ReadBackCheck::Chain);
  flags.fesn_present = check_passed(record, ReadBackCheck::Fesn);
  flags.spid_present = check_passed(record, ReadBackCheck::Spid);
  flags.signature_valid = check_passed(record, ReadBackCheck::Signature);
  return flags;
}

}  // namespace vx::station
