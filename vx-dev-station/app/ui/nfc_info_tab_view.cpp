/*
 * Shows the reader's current state under a fixed heading. The state is a variant, and a single
 * visit picks the layout for whichever alternative it holds: a warning, an activity row, an error
 * text or a grid of card details. Nothing is kept between calls, so each frame follows from the
 * two arguments alone.
 */
#include "ui/nfc_info_tab_view.hpp"

#include <type_traits>

#include "core/nfc_info_tab.hpp"
#include "ui/widgets.hpp"

namespace vx::app::ui {
namespace {

namespace nfc = station::nfc;

constexpr float kTitleSize = 18;

void waiting_row(std::string_view value) { activity_row(value, bold(kTitleSize), 8); }

}  // namespace

void draw_nfc_info_tab(const station::NfcState& state, const std::optional<std::string>& pin_wait) {
  heading("NFC Info");
  gap(4);  // the heading's own gap brings this to 12
  std::visit(
      [&](const auto& current) {
        using State = std::decay_t<decltype(current)>;
        // The branches are chosen at compile time, so each may use members that only its own
        // alternative has, such as the error's text. There is no final else: an alternative added
        // to the variant without a branch here would still compile and show just the heading.
        if constexpr (std::is_same_v<State, nfc::NoReader>) {
          text("No PC/SC reader detected", bold(0, colour::kAlert));
          gap(4);
          wrapped_text("Connect a reader (e.g. ACS ACR 1281) and ensure the Smart Card service is running.");
        } else if constexpr (std::is_same_v<State, nfc::WaitingForCard>) {
          waiting_row("Waiting for key fob...");
          gap(8);
          text("Place a key fob on the reader.");
        } else if constexpr (std::is_same_v<State, nfc::ReadingCard>) {
          // The dots are added here, so the caller passes the line without them: "PIN needed" is
          // shown as "PIN needed...". In the other states pin_wait is ignored.
          waiting_row(pin_wait ? *pin_wait + "..." : std::string("Reading card..."));
        } else if constexpr (std::is_same_v<State, nfc::NfcError>) {
          text("NFC Error", bold(0, colour::kAlert));
          gap(4);
          wrapped_text(current.text, coloured(colour::kErrorText));
        } else if constexpr (std::is_same_v<State, nfc::KeyFob>) {
          text("Key Fob Detected (JCOP/SCP03)", bold(kTitleSize, colour::kFobFound));
          gap(12);
          const auto rows = key_fob_rows(current.info);
          grid("key_fob_grid", rows);
        } else if constexpr (std::is_same_v<State, nfc::OtherCard>) {
          text("Contactless Card Detected", bold(kTitleSize, colour::kOtherCard));
          gap(12);
          const auto rows = other_card_rows(current.info);
          grid("other_card_grid", rows);
          gap(8);
          wrapped_text(
              "Card does not respond to INITIALIZE UPDATE, NDEF SELECT, or DESFire root SELECT. It may be a MIFARE "
              "Classic, MIFARE Ultralight, FeliCa, or other proprietary card.",
              coloured(colour::kMuted));
        }
      },
      state);
}

}  // namespace vx::app::ui
