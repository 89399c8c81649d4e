#include "vx/source/container_parsers.hpp"

namespace vx::source {

std::expected<SecretBytes, std::string> find_ec_scalar(ByteView private_key_der) {
  // An OCTET STRING of 32 bytes (04 20) holds the scalar in both PKCS#8 and SEC 1 forms.
  // The pair is looked for no closer than 35 bytes to the end.
  constexpr std::size_t kWindow = kEcScalarLength + 3;
  if (private_key_der.size() >= kWindow) {
    for (std::size_t p = 0; p + kWindow <= private_key_der.size(); ++p) {
      if (private_key_der[p] == 0x04 && private_key_der[p + 1] == 0x20) {
        return SecretBytes(private_key_der.subspan(p + 2, kEcScalarLength));
      }
    }
  }
  return std::unexpected(std::string("could not find EC scalar (04 20) in private key DER"));
}

}  // namespace vx::source
