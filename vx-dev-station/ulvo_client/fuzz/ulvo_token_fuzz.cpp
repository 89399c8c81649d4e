// Fuzzes the reader of the token endpoint's answer with arbitrary bodies: an answer is read
// or refused with a text, whatever its nesting, size or bytes.
#include <cstdint>

#include "vx/ulvo/token_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const auto token = vx::ulvo::parse_token_response(vx::ByteView(bytes, size));
  if (!token && token.error().empty()) __builtin_trap();
  return 0;
}
