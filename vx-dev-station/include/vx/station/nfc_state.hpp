// What the station knows about the reader and the card on it: the NFC state the window
// shows, and the identity read from a fob's card manager.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vx/base/uid.hpp"

namespace vx::station {

struct FobIdentity {
  std::string platform_id = "<unknown>";  // the two OEF ID bytes as four upper-case hex digits
  std::uint16_t oef_id = 0xFFFF;          // the same bytes, first byte in the low half
  CardUid card_uid;                       // JCOP card UID, else the chip UID's bytes, else empty
};

struct KeyFobInfo {
  std::string reader;
  ChipUid chip_uid;
  CardUid card_uid;
  std::string atr;
  std::string oef_id;
  std::string sequence_counter;
  std::string host_challenge;
  std::string card_challenge;
  std::string card_cryptogram;
  std::string scp03_status;    // the authentication text
  bool authenticated = false;  // the card's cryptogram checked out with the local keys
  std::string external_authenticate;
  std::uint8_t key_version = 0;
  std::uint8_t scp_id = 0;
  std::uint8_t i_parameter = 0;
  bool operator==(const KeyFobInfo&) const = default;
};

struct OtherCardInfo {
  std::string reader;
  std::string uid;
  std::string atr;
  bool operator==(const OtherCardInfo&) const = default;
};

namespace nfc {
struct NoReader {
  bool operator==(const NoReader&) const = default;
};
struct WaitingForCard {
  bool operator==(const WaitingForCard&) const = default;
};
struct ReadingCard {
  bool operator==(const ReadingCard&) const = default;
};
struct NfcError {
  std::string text;
  bool operator==(const NfcError&) const = default;
};
struct KeyFob {
  KeyFobInfo info;
  bool operator==(const KeyFob&) const = default;
};
struct OtherCard {
  OtherCardInfo info;
  bool operator==(const OtherCard&) const = default;
};
}  // namespace nfc

using NfcState = std::variant<nfc::NoReader, nfc::WaitingForCard, nfc::ReadingCard, nfc::NfcError, nfc::KeyFob,
                              nfc::OtherCard>;

}  // namespace vx::station
