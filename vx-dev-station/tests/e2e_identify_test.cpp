// Identification end to end: the real pcscd with vpcd and the virtual fob bridge, started by
// scripts/test.sh (VX_E2E_CONTROL names the bridge's control socket).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "send_control.hpp"
#include "vx/station/nfc_reader.hpp"
#include "vx/transport/readers.hpp"

namespace vx::station {
namespace {

using namespace std::chrono_literals;

using vxbridge::e2e_control;

// Identifies what lies on the reader once the card is seen there.
NfcState identify_placed() {
  const auto reader = transport::choose_reader();
  if (!reader) return nfc::NfcError{"no reader"};
  NfcState state = nfc::NfcError{"card never arrived"};
  for (int attempt = 0; attempt < 20; ++attempt) {
    state = identify_card(*reader);
    const auto* error = std::get_if<nfc::NfcError>(&state);
    if (error == nullptr || error->text.find("0x8010000C") == std::string::npos) break;  // no card yet
    std::this_thread::sleep_for(100ms);
  }
  return state;
}

TEST(IdentifyEndToEnd, KeyFobAndPaymentCardThroughPcscd) {
  ASSERT_EQ(e2e_control("lift"), "ok");
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(e2e_control("place 04a1b2c3d4e5f6 default"), "ok");
  const NfcState fob = identify_placed();
  const auto* key_fob = std::get_if<nfc::KeyFob>(&fob);
  ASSERT_NE(key_fob, nullptr) << (std::holds_alternative<nfc::NfcError>(fob) ? std::get<nfc::NfcError>(fob).text : "");
  EXPECT_EQ(key_fob->info.chip_uid.hex(), "04a1b2c3d4e5f6");
  EXPECT_EQ(key_fob->info.oef_id, "A73C");
  EXPECT_EQ(key_fob->info.scp03_status, "Authenticated (local keys)");
  EXPECT_EQ(key_fob->info.external_authenticate, "EXTERNAL AUTHENTICATE OK");

  ASSERT_EQ(e2e_control("swap 04a1b2c3d4e5f7 payment-card"), "ok");
  const NfcState other = identify_placed();
  const auto* card = std::get_if<nfc::OtherCard>(&other);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->info.uid, "04a1b2c3d4e5f7");
  e2e_control("lift");
}

}  // namespace
}  // namespace vx::station
