/*
 * Supplies the issuer security domain's AID and fixed FCI, and answers proprietary-class GET DATA
 * with referenced data not found. Other commands return nullopt.
 */
#include "security_domain.hpp"

#include "class_byte.hpp"
#include "vfob/card_manager_config.hpp"
#include "vfob/status_words.hpp"

namespace vfob {
namespace {

constexpr std::uint8_t kGetData = 0xCA;

}  // namespace

std::vector<std::uint8_t> IssuerSecurityDomain::aid() const {
  return {kIssuerSecurityDomainAid.begin(), kIssuerSecurityDomainAid.end()};
}

std::vector<std::uint8_t> IssuerSecurityDomain::fci() const {
  // 6F: FCI template; 84: the AID; A5: proprietary data, 9F65: largest command data (FF).
  std::vector<std::uint8_t> fci{0x6F, 0x10, 0x84, 0x08};
  // The outer length 10 hex is 16: tag 84 with its length and 8-byte AID takes 10 bytes, the A5
  // part 6. An AID of another size would change both length bytes.
  fci.insert(fci.end(), kIssuerSecurityDomainAid.begin(), kIssuerSecurityDomainAid.end());
  fci.insert(fci.end(), {0xA5, 0x04, 0x9F, 0x65, 0x01, 0xFF});
  return fci;
}

std::optional<ResponseApdu> IssuerSecurityDomain::process(const CommandApdu& command,
                                                          const CardManagerState&) {
  if (is_proprietary_class(command.cla) && command.ins == kGetData) {
    return ResponseApdu::status(sw::kReferencedDataNotFound);
  }
  return std::nullopt;
}

}  // namespace vfob
