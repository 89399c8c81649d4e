/*
 * Turns a named test setup into a ready virtual fob. parse_fob_setup() finds the setup by name,
 * and make_fob() adjusts the configuration for it, builds the fob and then adds the applet's
 * package and instance. The payment card takes a separate path, with its own command handler and
 * no card manager.
 */
#include "vfob/fob_setup.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "payment_card.hpp"
#include "vfob/fob_applet.hpp"
#include "vfob/status_words.hpp"

namespace vfob {
namespace {

// Keys of another batch: C0..CF, D0..DF, E0..EF.
StaticKeys other_keys() {
  StaticKeys keys;
  for (std::uint8_t i = 0; i < 16; ++i) {
    keys.enc[i] = static_cast<std::uint8_t>(0xC0 + i);
    keys.mac[i] = static_cast<std::uint8_t>(0xD0 + i);
    keys.dek[i] = static_cast<std::uint8_t>(0xE0 + i);
  }
  return keys;
}

// Lets names match whatever their case and separators: "Keys_Differ" and "keys-differ" both become
// "keysdiffer".
std::string folded(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '-' || c == '_') continue;
    // The cast to unsigned char matters, because tolower() is undefined for negative values other
    // than EOF.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

std::string_view fob_setup_name(FobSetup setup) {
  switch (setup) {
    case FobSetup::kDefault:
      return "default";
    case FobSetup::kKeysDiffer:
      return "keys-differ";
    case FobSetup::kNoProfile:
      return "no-profile";
    case FobSetup::kPaymentCard:
      return "payment-card";
    case FobSetup::kShortInitUpdate:
      return "short-init-update";
    case FobSetup::kFreshChip:
      return "fresh-chip";
    case FobSetup::kNoPackage:
      return "no-package";
    case FobSetup::kWrongSignature:
      return "wrong-signature";
    case FobSetup::kShortGa:
      return "short-ga";
    case FobSetup::kNoDeviceCert:
      return "no-device-cert";
    case FobSetup::kExactLe:
      return "exact-le";
  }
  return "unknown";
}

std::optional<FobSetup> parse_fob_setup(std::string_view name) {
  const std::string wanted = folded(name);
  const auto match = std::find_if(kAllFobSetups.begin(), kAllFobSetups.end(), [&](FobSetup setup) {
    return folded(fob_setup_name(setup)) == wanted;
  });
  if (match == kAllFobSetups.end()) return std::nullopt;
  return *match;
}

std::vector<std::uint8_t> payment_card_atr() {
  // Category 80, then compact TLV objects: card service data, card capabilities, status 90 00.
  const std::vector<std::uint8_t> historical{0x80, 0x31, 0x80, 0x65, 0xB0, 0x85, 0x03, 0x00,
                                             0xEF, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00};
  // These 15 historical bytes are the most an ATR can hold, so T0 becomes 8F.
  return make_contactless_atr(historical);
}

std::shared_ptr<VirtualFob> make_fob(FobSetup setup, FobConfig config) {
  if (setup == FobSetup::kPaymentCard) {
    config.card_manager.reset();
    // Only the default ATR is replaced; one that the caller chose is kept.
    if (config.atr == default_atr()) config.atr = payment_card_atr();
    auto fob = std::make_shared<VirtualFob>(std::move(config));
    fob->add_handler(std::make_unique<PaymentCardCommands>());
    return fob;
  }
  // Both references point into config, so they must not be used after config is moved into the
  // fob.
  CardManagerConfig& card_manager =
      config.card_manager ? *config.card_manager : config.card_manager.emplace();
  FobAppletConfig& applet = config.applet;
  switch (setup) {
    case FobSetup::kKeysDiffer:
      card_manager.keys = other_keys();
      break;
    case FobSetup::kNoProfile:
      // Platform data too short to hold the two OEF ID bytes are left as they are.
      if (card_manager.platform_data.size() >= kOefIdOffset + 2) {
        std::copy(kNoProfileOefId.begin(), kNoProfileOefId.end(),
                  card_manager.platform_data.begin() + kOefIdOffset);
      }
      break;
    case FobSetup::kShortInitUpdate:
      card_manager.omit_sequence_counter = true;
      break;
    case FobSetup::kFreshChip:
      applet.instance_installed = false;
      break;
    case FobSetup::kNoPackage:
      applet.package_loaded = false;
      break;
    case FobSetup::kWrongSignature:
      applet.ga_answer = GaAnswer::kWrongKey;
      break;
    case FobSetup::kShortGa:
      applet.ga_answer = GaAnswer::kSignatureOnly;
      break;
    case FobSetup::kNoDeviceCert:
      // Entry 0 is the certificate read as object 5F C1 01.
      applet.certificate_status[0] = sw::kReferencedDataNotFound;
      break;
    case FobSetup::kExactLe:
      applet.certificate_exact_le = true;
      break;
    case FobSetup::kDefault:
    // Already handled above; listed so that the switch names each setup.
    case FobSetup::kPaymentCard:
      break;
  }
  const std::string fesn = config.fesn.value_or(default_fesn(config.uid));
  // Copied out because the flags are needed after the move of config.
  const bool package_loaded = applet.package_loaded;
  const bool instance_installed = applet.instance_installed;
  // Must follow the switch, so that the applet gets the DEK and the settings the setup has
  // changed. With keys-differ, that is the DEK starting at E0.
  LoadFile file = fob_load_file(card_manager.keys.dek, {fesn.begin(), fesn.end()}, applet);
  auto fob = std::make_shared<VirtualFob>(std::move(config));
  if (package_loaded) {
    if (instance_installed) {
      // The instance is made before the load file is moved away in load_package(). Without a
      // package no instance is installed either, whatever its flag says.
      fob->install_application(file.make_instance(kFobClassAid, kFobAppletAid));
    }
    fob->load_package(std::move(file));
  }
  return fob;
}

}  // namespace vfob
