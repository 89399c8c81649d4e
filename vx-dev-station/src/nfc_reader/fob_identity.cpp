/*
 * Reads what a fob says about itself over an open card session and forms its serial text. The card
 * manager's answers are preferred; the reader's chip UID stands in for a missing card UID, so
 * callers get a partly filled identity, not an error.
 */
#include <fmt/format.h>

#include "vx/base/log.hpp"

#include "vx/scp03/commands.hpp"
#include "vx/station/nfc_reader.hpp"

namespace vx::station {
namespace {

CardUid chip_uid_or_empty(transport::CardSession& session) { return CardUid(session.read_uid().value_or(Bytes{})); }

}  // namespace

FobIdentity read_fob_identity(transport::CardSession& session) {
  FobIdentity identity;
  // The status of this SELECT is not looked at: some cards answer the GET DATAs anyway.
  if (!session.transmit(scp03::select_aid(scp03::kIsdAid))) {
    // Without an answer to SELECT no GET DATA is tried, so platform_id and oef_id keep their
    // defaults.
    identity.card_uid = chip_uid_or_empty(session);
    return identity;
  }
  const auto platform = session.transmit(scp03::get_platform_id());
  if (platform && platform->status.is_success() && platform->data.size() >= 11) {
    const std::uint8_t b9 = platform->data[9];
    const std::uint8_t b10 = platform->data[10];
    identity.platform_id = fmt::format("{:02X}{:02X}", b9, b10);
    // Low byte first, unlike the text: bytes 12 34 give platform_id "1234" but oef_id 0x3412.
    identity.oef_id = static_cast<std::uint16_t>(b9 + 256 * b10);
  }
  const auto card_uid = session.transmit(scp03::get_card_uid());
  if (card_uid && card_uid->status.is_success() && card_uid->data.size() >= 10) {
    identity.card_uid = CardUid(ByteView(card_uid->data).first(10));
  } else {
    identity.card_uid = chip_uid_or_empty(session);
  }
  return identity;
}

std::string fob_serial(const ChipUid& chip_uid, const CardUid& card_uid) {
  if (!chip_uid.empty()) return fmt::format("VX-{}", chip_uid.hex());
  log::warn("vx_dev_station::nfc_reader", "chip UID unavailable, falling back to card UID prefix");
  // 14 hex digits are the first 7 bytes; an empty card UID leaves just "VX-".
  return fmt::format("VX-{}", card_uid.hex().substr(0, 14));
}

}  // namespace vx::station
