// Card identification for the NFC Info area: connect, read ATR and UIDs, read the JCOP
// identity, probe INITIALIZE UPDATE to tell key fobs from other cards, and try SCP03 with
// the local key profile of the fob's OEF ID.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vx/base/channel.hpp"
#include "vx/scp03/channel.hpp"
#include "vx/station/card_ticket.hpp"
#include "vx/station/dev_profiles.hpp"
#include "vx/station/nfc_message.hpp"
#include "vx/station/nfc_state.hpp"
#include "vx/transport/card_session.hpp"

namespace vx::station {

// The verdict on a card that is not a key fob, wherever a flow finds one.
inline constexpr std::string_view kNotAKeyFob = "not a key fob (another contactless card)";

// Never fails: unknown parts read "<unknown>" / 0xFFFF / the chip UID.
[[nodiscard]] FobIdentity read_fob_identity(transport::CardSession& session);

struct IdentifyOptions {
  std::shared_ptr<transport::PcscApi> backend;  // nullptr: the process-wide one
  scp03::ChallengeSource challenge = scp03::host_challenge;
  std::function<std::optional<KeyProfile>(const OefId&)> find_profile = [](const OefId& id) {
    return station::find_profile(id);
  };
};

// The whole read for the card on `reader`, as one NFC state (KeyFob, OtherCard or NfcError).
[[nodiscard]] NfcState identify_card(std::string_view reader, const IdentifyOptions& options = {});

// The reader-thread body: identifies the card and sends the result as a State message,
// unless a newer card arrived meanwhile (the ticket is no longer current).
void nfc_info_read(std::string reader, const CardTicket& ticket, const Sender<NfcMessage>& messages,
                   const IdentifyOptions& options = {});

// "VX-{chip uid}", or "VX-" and the first 14 characters of the card UID when the chip UID
// is unknown.
[[nodiscard]] std::string fob_serial(const ChipUid& chip_uid, const CardUid& card_uid);

}  // namespace vx::station
