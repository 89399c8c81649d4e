// Fuzzes the SubjectPublicKeyInfo reader with arbitrary DER, and the PEM reader in front of
// it with the same bytes as text.
#include <cstdint>
#include <string_view>

#include "vx/ulvo/pem.hpp"
#include "vx/ulvo/spki.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const auto key = vx::ulvo::read_rsa_spki(vx::ByteView(bytes, size));
  if (key && key->modulus.size() + key->exponent.size() > size) __builtin_trap();
  (void)vx::ulvo::parse_pem_block(std::string_view(reinterpret_cast<const char*>(bytes), size));
  return 0;
}
