// Small helpers for the secure channel tests: hex in, commands out.
#pragma once

#include <gtest/gtest.h>

#include "vx/base/hex.hpp"
#include "vx/transport/apdu.hpp"

namespace vx::scp03::testing {

inline Bytes bytes(std::string_view hex_text) {
  auto decoded = hex::decode(hex_text);
  EXPECT_TRUE(decoded.has_value()) << hex_text;
  return decoded.value_or(Bytes{});
}

// A short-form command from its encoding (header, optional Lc + data, optional Le).
inline transport::CommandApdu command(std::string_view hex_text) {
  const Bytes raw = bytes(hex_text);
  transport::CommandApdu out{raw.at(0), raw.at(1), raw.at(2), raw.at(3), {}, std::nullopt};
  if (raw.size() == 5) {
    out.le = raw[4];
  } else if (raw.size() > 5) {
    const std::size_t lc = raw[4];
    out.data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    if (raw.size() == 6 + lc) out.le = raw.back();
  }
  return out;
}

inline std::string encoded(const transport::CommandApdu& c) { return hex::encode(transport::encode(c).value()); }

}  // namespace vx::scp03::testing
