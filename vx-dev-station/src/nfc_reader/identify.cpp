/*
 * Identifies the card on a reader and posts the verdict as a message. One session serves the whole
 * sequence: ATR and UIDs first, then INITIALIZE UPDATE, whose answer separates key fobs from other
 * cards, and last an authentication attempt with the local keys. That attempt only fills in texts
 * and a flag, so a key fob is reported as one even when no local key fits it.
 */
#include <fmt/format.h>

#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/scp03/channel.hpp"
#include "vx/station/nfc_reader.hpp"

namespace vx::station {
namespace {

constexpr std::string_view kLog = "vx_dev_station::nfc_reader";

// The authentication attempt with the local keys; its outcome is only the two texts.
void authenticate(const transport::Exchange& exchange, const IdentifyOptions& options, const OefId& oef,
                  const scp03::PendingChannel& pending, KeyFobInfo& info) {
  auto profile = options.find_profile(oef);
  if (!profile) {
    info.scp03_status = fmt::format("No keys for OEF ID {:02X}{:02X}", oef[0], oef[1]);
    return;
  }
  // Stored before the keys are opened, so the cryptogram is shown even when they turn out unusable
  // or wrong.
  info.card_cryptogram = hex::encode(pending.response.card_cryptogram);
  auto keys = open_key_set(*profile);  // a token session of this reader thread's own
  if (!keys) {
    info.scp03_status = "Local keys unusable: " + keys.error();
    return;
  }
  // Uses the challenges already exchanged in pending, so no second INITIALIZE UPDATE is sent.
  auto channel = scp03::authenticate(exchange, pending, **keys, scp03::kLevelCMac);
  if (channel) {
    info.scp03_status = "Authenticated (local keys)";
    info.authenticated = true;
    info.external_authenticate = "EXTERNAL AUTHENTICATE OK";
    channel->close();  // the key set (and the profile copy) go on return
    return;
  }
  // Only the key failures come before EXTERNAL AUTHENTICATE is sent.
  const scp03::ScpError& error = channel.error();
  using Kind = scp03::ScpCryptoError::Kind;
  // A mismatch means the local keys did not reproduce the card's cryptogram; authenticated keeps
  // its default.
  if (error.kind == scp03::ScpError::Kind::Crypto && error.crypto.kind == Kind::CardCryptogram) {
    info.scp03_status = "Card cryptogram mismatch - keys may be wrong";
    return;
  }
  if (error.kind == scp03::ScpError::Kind::Crypto && error.crypto.kind == Kind::KeyLength) {
    info.scp03_status = "Local keys unusable: " + error.crypto.text();
    return;
  }
  if (error.kind == scp03::ScpError::Kind::Keys) {
    info.scp03_status = "Local keys unusable: " + error.detail;
    return;
  }
  // Past the key failures the card cryptogram has matched, so the keys count as authenticated even
  // though EXTERNAL AUTHENTICATE failed; that failure is told only in external_authenticate.
  info.scp03_status = "Authenticated (local keys)";
  info.authenticated = true;
  switch (error.kind) {
    case scp03::ScpError::Kind::Transport:
      info.external_authenticate = "EXTERNAL AUTHENTICATE err: " + error.transport.text();
      break;
    case scp03::ScpError::Kind::CardRejected:
      info.external_authenticate =
          "EXTERNAL AUTHENTICATE SW " + transport::StatusWord::classify(error.sw1, error.sw2).compact();
      break;
    default:  // the MAC of EXTERNAL AUTHENTICATE could not be computed
      info.external_authenticate = "wrap EA err: " + error.crypto.text();
      break;
  }
}

}  // namespace

NfcState identify_card(std::string_view reader, const IdentifyOptions& options) {
  auto backend = options.backend ? options.backend : transport::pcsc_backend();
  auto session = transport::CardSession::connect(backend, reader);
  if (!session) return nfc::NfcError{"connect: " + session.error().text()};
  // The whole read in one transaction, so that it never lands inside another program's
  // sequence; a card lifted already shows in the steps below as it always did.
  if (auto held = session->begin_transaction(); !held) log::debug(kLog, "identify: {}", held.error().text());

  // A failed ATR or UID read does not end the identification: the ATR becomes "<unknown>" and the
  // UID an empty text.
  const auto atr = session->read_atr();
  const std::string atr_text = atr ? hex::encode(*atr) : std::string("<unknown>");
  const auto chip_uid = session->read_uid();
  const std::string chip_uid_text = chip_uid ? hex::encode(*chip_uid) : std::string();
  const FobIdentity identity = read_fob_identity(*session);

  const transport::Exchange plain = session->exchange();
  const auto pending = scp03::initialize_update(plain, 0x00, options.challenge);
  // A missing host challenge is the station's own failure and says nothing about the card, so it
  // is an error. Other failures of INITIALIZE UPDATE, transport errors included, end below as
  // OtherCard.
  if (!pending && pending.error().kind == scp03::ScpError::Kind::Entropy) {
    return nfc::NfcError{"host challenge: " + pending.error().text()};
  }
  // A key fob answers with 32 bytes or more (the sequence counter included).
  if (!pending || !pending->response.has_sequence_counter) {
    log::info(kLog, "card on {} is not a key fob (UID {}, ATR {})", reader, chip_uid_text, atr_text);
    return nfc::OtherCard{OtherCardInfo{std::string(reader), chip_uid_text, atr_text}};
  }
  const scp03::InitUpdateResponse& response = pending->response;

  KeyFobInfo info;
  info.reader = std::string(reader);
  info.chip_uid = ChipUid(chip_uid.value_or(Bytes{}));
  info.card_uid = identity.card_uid;
  info.atr = atr_text;
  // The text form, bytes in card order; the numeric oef_id is used only for the profile lookup.
  info.oef_id = identity.platform_id;
  info.key_version = response.key_version;
  info.scp_id = response.scp_id;
  info.i_parameter = response.i_parameter;
  info.sequence_counter = hex::encode(response.sequence_counter);
  info.host_challenge = hex::encode(pending->host_challenge);
  info.card_challenge = hex::encode(response.card_challenge);
  // Undoes the low-byte-first packing of read_fob_identity: 0x3412 becomes {0x12, 0x34}, so the
  // "No keys" text prints 1234, the same as platform_id.
  const OefId oef{static_cast<std::uint8_t>(identity.oef_id & 0xFF), static_cast<std::uint8_t>(identity.oef_id >> 8)};
  authenticate(plain, options, oef, *pending, info);
  log::info(kLog, "key fob on {}: UID {}, OEF ID {}, {}", reader, chip_uid_text, info.oef_id, info.scp03_status);
  return nfc::KeyFob{std::move(info)};
}

void nfc_info_read(std::string reader, const CardTicket& ticket, const Sender<NfcMessage>& messages,
                   const IdentifyOptions& options) {
  NfcState state = identify_card(reader, options);
  // Checked after the read, which takes time: a result for a card since replaced must not
  // overwrite the newer card's state.
  if (!ticket.current()) {
    log::debug(kLog, "dropping the result for card request {}: a newer card arrived", ticket.request);
    return;
  }
  messages.send(nfc_msg::State{std::move(state)});
}

}  // namespace vx::station
