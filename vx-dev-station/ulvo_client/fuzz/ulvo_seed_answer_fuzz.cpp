// Fuzzes the reader of the seed endpoint's answer: the first byte picks the status (2xx or
// an error), the rest is the body. An answer is read or refused with a text.
#include <cstdint>

#include "vx/ulvo/api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  vx::ulvo::HttpResponse response;
  response.status = (bytes[0] & 1) != 0 ? 200 : 500;
  response.body = vx::SecretBytes(vx::ByteView(bytes + 1, size - 1));
  const auto grant = vx::ulvo::read_seed_response(response);
  if (!grant && grant.error().empty()) __builtin_trap();
  return 0;
}
