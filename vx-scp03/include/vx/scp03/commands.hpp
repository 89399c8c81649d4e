// The GlobalPlatform and fob-applet commands the station sends, as builders, and the label
// that names each encoded command in logs and traces.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "vx/base/bytes.hpp"
#include "vx/transport/apdu.hpp"

namespace vx::scp03 {

using transport::CommandApdu;

inline constexpr std::array<std::uint8_t, 8> kIsdAid{0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
inline constexpr std::array<std::uint8_t, 5> kAppletAidPrefix{0xA0, 0x00, 0x00, 0x08, 0x57};
inline constexpr std::array<std::uint8_t, 8> kAppletInstanceAid{0xA0, 0x00, 0x00, 0x08, 0x57, 0x41, 0x42, 0x4B};
inline constexpr std::array<std::uint8_t, 15> kAppletPackageAid{0xA0, 0x00, 0x00, 0x03, 0x96, 0x54, 0x53, 0x00,
                                                                0x00, 0x00, 0x01, 0x06, 0x00, 0x00, 0x00};
inline constexpr std::array<std::uint8_t, 16> kAppletClassAid{0xA0, 0x00, 0x00, 0x03, 0x96, 0x54, 0x53, 0x00,
                                                              0x00, 0x00, 0x01, 0x06, 0x00, 0x00, 0x01, 0x01};

// 00 A4 04 00 <aid> 00
[[nodiscard]] CommandApdu select_aid(ByteView aid);
// 00 A4 04 00 00: the default application (the card manager).
[[nodiscard]] CommandApdu select_default();
// 80 50 <key version> 00 <host challenge> 00
[[nodiscard]] CommandApdu initialize_update(std::uint8_t key_version, ByteView host_challenge);
// 80 CA 00 FE 02 DF 28 00
[[nodiscard]] CommandApdu get_platform_id();
// 80 CA 01 51 00
[[nodiscard]] CommandApdu get_card_uid();
// 80 F2 80 00 00
[[nodiscard]] CommandApdu get_status_isd();
// 80 E4 00 00 0A 4F 08 <instance AID> 00
[[nodiscard]] CommandApdu delete_applet();
// 80 E6 0C 00 30 <install for install and make selectable> 00
[[nodiscard]] CommandApdu install_applet();

// "SELECT ISD", "STORE DATA Device Cert (P2=00) (SM)", ...; nothing for 3 bytes or fewer.
[[nodiscard]] std::optional<std::string> command_label(ByteView encoded);

}  // namespace vx::scp03
