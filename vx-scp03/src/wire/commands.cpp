/*
 * Builds the fixed card commands as plain CommandApdu values: four header bytes, the data field
 * and an Le of 0. Nothing is sent and no state is kept, so the caller picks the order and wraps
 * each one when a secure channel is open.
 */
#include "vx/scp03/commands.hpp"

namespace vx::scp03 {
namespace {

// Copies the parts end to end, so the views need to live only for the call.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

CommandApdu select_aid(ByteView aid) { return {0x00, 0xA4, 0x04, 0x00, Bytes(aid.begin(), aid.end()), 0}; }

CommandApdu select_default() { return {0x00, 0xA4, 0x04, 0x00, {}, 0}; }

CommandApdu initialize_update(std::uint8_t key_version, ByteView host_challenge) {
  return {0x80, 0x50, key_version, 0x00, Bytes(host_challenge.begin(), host_challenge.end()), 0};
}

CommandApdu get_platform_id() { return {0x80, 0xCA, 0x00, 0xFE, {0xDF, 0x28}, 0}; }

CommandApdu get_card_uid() { return {0x80, 0xCA, 0x01, 0x51, {}, 0}; }

CommandApdu get_status_isd() { return {0x80, 0xF2, 0x80, 0x00, {}, 0}; }

CommandApdu delete_applet() {
  const std::uint8_t tag[] = {0x4F, static_cast<std::uint8_t>(kAppletInstanceAid.size())};
  return {0x80, 0xE4, 0x00, 0x00, concat({tag, kAppletInstanceAid}), 0};
}

// The fields have no tags: the card tells them apart by length byte and position, so their order
// is fixed.
CommandApdu install_applet() {
  const std::uint8_t package_length[] = {static_cast<std::uint8_t>(kAppletPackageAid.size())};
  const std::uint8_t class_length[] = {static_cast<std::uint8_t>(kAppletClassAid.size())};
  const std::uint8_t instance_length[] = {static_cast<std::uint8_t>(kAppletInstanceAid.size())};
  // Privileges: Default Selected; empty application parameters (C9 00); no install token.
  const std::uint8_t tail[] = {0x01, 0x04, 0x02, 0xC9, 0x00, 0x00};
  // P1 0x0C joins install (0x04) and make selectable (0x08) in one command.
  return {0x80, 0xE6, 0x0C, 0x00,
          concat({package_length, kAppletPackageAid, class_length, kAppletClassAid, instance_length,
                  kAppletInstanceAid, tail}),
          0};
}

}  // namespace vx::scp03
