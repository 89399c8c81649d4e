// FobSetup: the kinds of card the bench can place, by name, and make_fob() to build one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vfob/fob_config.hpp"
#include "vfob/virtual_fob.hpp"

namespace vfob {

enum class FobSetup {
  kDefault,          // card manager with the development keys, OEF ID A7 3C
  kKeysDiffer,       // same OEF ID, keys other than the development profile's
  kNoProfile,        // OEF ID 12 34 (no profile for it), development keys
  kPaymentCard,      // no card manager: SELECT 6A82, everything else but FF CA 6D00
  kShortInitUpdate,  // INITIALIZE UPDATE answers 29 bytes (no sequence counter)
  kFreshChip,        // the applet's package is loaded, no instance installed
  kNoPackage,        // neither the applet's package nor an instance
  kWrongSignature,   // GENERAL AUTHENTICATE signs with another key
  kShortGa,          // GENERAL AUTHENTICATE answers r s only (64 bytes)
  kNoDeviceCert,     // certificate 1 answers 6A88 whatever was personalized
  kExactLe,          // a certificate under 256 bytes is answered only for its exact Le (6C xx)
};

inline constexpr std::array kAllFobSetups{
    FobSetup::kDefault,       FobSetup::kKeysDiffer,     FobSetup::kNoProfile,
    FobSetup::kPaymentCard,   FobSetup::kShortInitUpdate, FobSetup::kFreshChip,
    FobSetup::kNoPackage,     FobSetup::kWrongSignature, FobSetup::kShortGa,
    FobSetup::kNoDeviceCert,  FobSetup::kExactLe};

// The OEF ID of the kNoProfile set-up.
inline constexpr OefId kNoProfileOefId{0x12, 0x34};

// "default", "keys-differ", "no-profile", "payment-card", "short-init-update", "fresh-chip",
// "no-package", "wrong-signature", "short-ga", "no-device-cert", "exact-le".
[[nodiscard]] std::string_view fob_setup_name(FobSetup setup);

// Either case; '-' and '_' are ignored, so "keys-differ", "KeysDiffer" and "KEYS_DIFFER"
// all name kKeysDiffer.
[[nodiscard]] std::optional<FobSetup> parse_fob_setup(std::string_view name);

// The ATR of the kPaymentCard set-up: contactless, with EMV-style historical bytes.
[[nodiscard]] std::vector<std::uint8_t> payment_card_atr();

// An unpowered fob of the set-up. Every set-up with a card manager has the fob applet's load
// file and an instance of it (FobApplet, decrypting its private key with the card's static
// DEK, answering config.fesn or default_fesn(uid)) as config.applet says. config supplies
// everything the set-up does not fix: the set-up's own trait overrides it (kKeysDiffer the
// keys, kNoProfile the OEF ID in the platform data, kShortInitUpdate omit_sequence_counter,
// kPaymentCard removes the card manager and, when config.atr is the default, takes
// payment_card_atr(); kFreshChip instance_installed, kNoPackage package_loaded, kWrongSignature
// and kShortGa ga_answer, kNoDeviceCert certificate_status[0], kExactLe certificate_exact_le).
// Without config.card_manager, the other set-ups start from CardManagerConfig{}.
// Throws std::invalid_argument for a configuration VirtualFob refuses.
[[nodiscard]] std::shared_ptr<VirtualFob> make_fob(FobSetup setup, FobConfig config = {});

}  // namespace vfob
