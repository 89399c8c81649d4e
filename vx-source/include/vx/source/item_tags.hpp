// The DGI tags of the personalization items a container folder yields, in the order the
// items are written.
#pragma once

#include <array>
#include <cstdint>

namespace vx::source {

using ItemTag = std::array<std::uint8_t, 2>;

inline constexpr ItemTag kTagSpid{0xA0, 0x01};                // 40 ASCII hex chars
inline constexpr ItemTag kTagDeviceCertificate{0xA0, 0x02};   // DER
inline constexpr ItemTag kTagPrivateKey{0xA0, 0x03};          // 32-byte EC scalar, encrypted
inline constexpr ItemTag kTagIcaCertificate{0xA0, 0x04};      // DER
inline constexpr ItemTag kTagCmsRootCertificate{0xA0, 0x05};  // DER
inline constexpr ItemTag kTagBleIrk{0xA0, 0x06};              // 16 bytes

}  // namespace vx::source
