// Fuzzes the container folder parsers: the SPID hash in a folder name, the Base64 IRK text,
// the EC scalar scan and the DER length check, with the properties each result must have.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>

#include "vx/base/base64.hpp"
#include "vx/source/container_parsers.hpp"
#include "vx/base/text.hpp"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace vx;
  using namespace vx::source;
  FuzzedDataProvider data(bytes, size);

  const std::string name = data.ConsumeRandomLengthString(80);
  if (const auto hash = spid_hash_from_name(name)) {
    require(hash->size() == kSpidHashLength && name.ends_with(*hash));
  }

  const std::string text = data.ConsumeRandomLengthString(64);
  if (const auto decoded = base64_decode(text)) {
    require(base64_encode(*decoded) == text);  // only canonical text decodes
  }
  if (is_valid_utf8(text)) {
    const std::string_view trimmed = trim_white_space(text);
    require(is_valid_utf8(trimmed) && text.find(trimmed) != std::string::npos);
    if (const auto irk = irk_from_text(text)) require(irk->size() == kIrkLength);
  }

  const std::string label = data.ConsumeRandomLengthString(16);
  const Bytes der = data.ConsumeRemainingBytes<std::uint8_t>();
  if (const auto scalar = find_ec_scalar(der)) {
    require(scalar->size() == kEcScalarLength && der.size() >= kEcScalarLength + 3);
    require(std::search(der.begin(), der.end(), scalar->view().begin(), scalar->view().end()) != der.end());
  }
  if (check_der_length(label, der)) {
    require(der.size() >= 1 && der[0] == 0x30);
    if (der.size() >= 2 && der[1] < 0x80) require(der.size() == std::size_t{der[1]} + 2);
  }
  return 0;
}
