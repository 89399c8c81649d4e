// Fuzzes what a card tells the NFC Info read: the ATR, the chip UID, the platform data and
// card UID GET DATAs of the card manager, the INITIALIZE UPDATE answer and the EXTERNAL
// AUTHENTICATE status, with and without a key profile for the OEF ID the card reports.
#include <cctype>
#include <cstdint>

#include "fuzz_card.hpp"
#include "vx/station/nfc_reader.hpp"

namespace {

using namespace vx;

bool is_upper_hex(const std::string& text) {
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0 || std::islower(static_cast<unsigned char>(c)) != 0) {
      return false;
    }
  }
  return true;
}

bool is_lower_hex(const std::string& text) {
  if (text.size() % 2 != 0) return false;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0 || std::isupper(static_cast<unsigned char>(c)) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::format_logs_silently();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  auto card = std::make_shared<fuzz::FuzzCard>(data);
  const bool has_profile = data.ConsumeBool();

  station::IdentifyOptions options;
  options.backend = card;
  options.challenge = [&]() -> std::expected<scp03::Challenge, scp03::ScpError> {
    scp03::Challenge challenge{};
    const Bytes raw = data.ConsumeBytes<std::uint8_t>(challenge.size());
    std::copy(raw.begin(), raw.end(), challenge.begin());
    return challenge;
  };
  options.find_profile = [&](const station::OefId& oef) -> std::optional<station::KeyProfile> {
    if (!has_profile) return std::nullopt;
    Bytes keys(48);
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::uint8_t>(0x40 + i);
    const ByteView view(keys);
    return station::KeyProfile::in_memory(oef, SecretBytes(view.subspan(0, 16)), SecretBytes(view.subspan(16, 16)),
                                          SecretBytes(view.subspan(32, 16)));
  };

  const station::NfcState state = station::identify_card("Fuzz Reader PICC 0", options);
  if (const auto* fob = std::get_if<station::nfc::KeyFob>(&state)) {
    const auto& info = fob->info;
    // What the window shows comes out as hex whatever the card sent.
    if (info.oef_id != "<unknown>" && (info.oef_id.size() != 4 || !is_upper_hex(info.oef_id))) __builtin_trap();
    if (!is_lower_hex(info.chip_uid.hex()) || !is_lower_hex(info.card_uid.hex()) || !is_lower_hex(info.card_challenge) ||
        info.card_challenge.size() != 16 || info.sequence_counter.size() != 6) {
      __builtin_trap();
    }
    if (info.scp03_status.empty()) __builtin_trap();
    (void)station::fob_serial(info.chip_uid, info.card_uid);
  } else if (const auto* error = std::get_if<station::nfc::NfcError>(&state)) {
    if (error->text.empty()) __builtin_trap();
  } else if (!std::holds_alternative<station::nfc::OtherCard>(state)) {
    __builtin_trap();  // a read ends as a key fob, another card or an error
  }
  return 0;
}
