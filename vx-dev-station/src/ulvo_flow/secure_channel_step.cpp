#include "secure_channel_step.hpp"

#include "vx/scp03/commands.hpp"
#include "vx/scp03/derive.hpp"

namespace vx::station::ulvo_flow_detail {

std::expected<scp03::SecureChannel, std::string> external_authenticate(transport::CardSession& card,
                                                                       const ulvo::SessionKeys& keys,
                                                                       const InitUpdateExchange& exchange) {
  const scp03::Challenge& host = exchange.host;
  const scp03::InitUpdateResponse& init = exchange.card;
  scp03::Cryptogram cryptogram = scp03::host_cryptogram(keys.s_mac.view(), host, init.card_challenge);
  transport::CommandApdu command{
      0x84, 0x82, scp03::kLevelCMac, 0x00, Bytes(cryptogram.begin(), cryptogram.end()), std::nullopt};
  wipe(cryptogram);
  scp03::SecureChannel channel;
  if (auto adopted =
          channel.adopt_session(keys.s_enc.clone(), keys.s_mac.clone(), keys.s_rmac.clone(), scp03::kLevelCMac);
      !adopted) {
    return std::unexpected(scp03::ScpError::from_crypto(adopted.error()).text());
  }
  const auto wrapped = channel.wrap_first(command);
  if (!wrapped) return std::unexpected(scp03::ScpError::from_crypto(wrapped.error()).text());
  const auto response = card.transmit(*wrapped);
  if (!response) return std::unexpected(scp03::ScpError::from_transport(response.error()).text());
  if (!response->status.is_success()) {
    return std::unexpected(
        scp03::ScpError::rejected("EXTERNAL AUTHENTICATE", response->status.sw1(), response->status.sw2()).text());
  }
  channel.set_card_data(init.key_version, init.sequence_counter);
  return channel;
}

}  // namespace vx::station::ulvo_flow_detail
