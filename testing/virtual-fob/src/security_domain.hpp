// IssuerSecurityDomain: the card manager's own application (AID A0 00 00 01 51 00 00 00).
#pragma once

#include "vfob/application.hpp"

namespace vfob {

// FCI: 6F 10 84 08 <AID> A5 04 9F 65 01 FF. GET DATA of an object the card-wide ones do
// not cover -> 6A88. GET STATUS, DELETE and INSTALL are the card manager's (card_content.cpp);
// everything else -> 6D00.
class IssuerSecurityDomain final : public Application {
 public:
  [[nodiscard]] std::vector<std::uint8_t> aid() const override;
  [[nodiscard]] std::vector<std::uint8_t> fci() const override;
  std::optional<ResponseApdu> process(const CommandApdu& command,
                                      const CardManagerState& state) override;
};

}  // namespace vfob
