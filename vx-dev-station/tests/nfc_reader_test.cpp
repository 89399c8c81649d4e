// Identification of the card on the reader, against the virtual fob in each of its set-ups
// on the simulated PC/SC service.
#include "vx/station/nfc_reader.hpp"

#include <gtest/gtest.h>

#include <vfob/fob_setup.hpp>
#include <vfob/virtual_fob.hpp>
#include <vx/sim/sim_pcsc.hpp>

#include "vx/base/hex.hpp"

namespace vx::station {
namespace {

constexpr const char* kReader = "ACS ACR1281 1S Dual Reader PICC 0";

// Each test gets its own simulated service with one reader and no card. A test places its card and
// then calls identify(), which runs the identification synchronously and returns its state.
class NfcReaderTest : public ::testing::Test {
 protected:
  std::shared_ptr<sim::SimPcsc> sim = std::make_shared<sim::SimPcsc>();
  IdentifyOptions options;

  void SetUp() override {
    sim->add_reader(kReader);
    options.backend = sim;
  }
  // Returns the fob that is now on the reader, so a test can compare the result with the fob's own
  // UID and ATR or look at its session afterwards.
  std::shared_ptr<vfob::VirtualFob> place(vfob::FobSetup setup, vfob::FobConfig config = {}) {
    auto fob = vfob::make_fob(setup, std::move(config));
    sim->insert_card(kReader, fob);
    return fob;
  }
  NfcState identify() {
    NfcState state = identify_card(kReader, options);
    // Checked after every identification made through this helper, failed ones included, so an
    // early return that leaks a context or leaves a card connected fails whichever test took that
    // path.
    EXPECT_EQ(sim->unreleased_contexts(), 0u);
    EXPECT_EQ(sim->undisconnected_cards(), 0u);
    return state;
  }
};

// The full successful path: the UIDs and platform data are read, the local keys are found by the
// OEF ID, the card cryptogram is checked and EXTERNAL AUTHENTICATE follows.
TEST_F(NfcReaderTest, DevelopmentFobAuthenticatesWithTheLocalKeys) {
  const auto fob = place(vfob::FobSetup::kDefault);
  const NfcState state = identify();
  const auto* key_fob = std::get_if<nfc::KeyFob>(&state);
  ASSERT_NE(key_fob, nullptr);
  const KeyFobInfo& info = key_fob->info;
  EXPECT_EQ(info.reader, kReader);
  EXPECT_EQ(info.chip_uid, ChipUid(fob->uid()));
  EXPECT_EQ(info.atr, hex::encode(fob->atr()));
  EXPECT_EQ(info.oef_id, "A73C");
  EXPECT_EQ(info.card_uid.bytes().size(), 10u);
  EXPECT_EQ(info.key_version, 0x30);
  EXPECT_EQ(info.scp_id, 0x03);
  EXPECT_EQ(info.i_parameter, 0x70);
  EXPECT_EQ(info.sequence_counter, "000001");
  // Sixteen hex digits, that is an eight-byte challenge; the cryptogram below has the same length.
  EXPECT_EQ(info.host_challenge.size(), 16u);
  EXPECT_EQ(info.card_cryptogram.size(), 16u);
  EXPECT_EQ(info.scp03_status, "Authenticated (local keys)");
  EXPECT_TRUE(info.authenticated);
  EXPECT_EQ(info.external_authenticate, "EXTERNAL AUTHENTICATE OK");
  // Looks at the fob's side, because the status texts above show only what the station concluded.
  EXPECT_TRUE(fob->secure_session_open()) << "the fob accepted the host cryptogram and its MAC";
}

// Both cards still count as key fobs, since only the authentication fails. With differing keys the
// cryptogram was received and is shown although it did not match; without a profile for the OEF ID
// the field stays empty. Neither gets as far as EXTERNAL AUTHENTICATE.
TEST_F(NfcReaderTest, KeyFobsThatCannotAuthenticateSayWhy) {
  struct Case {
    vfob::FobSetup setup;
    const char* oef_id;
    const char* status;
    bool cryptogram_shown;
  };
  const Case cases[] = {
      {vfob::FobSetup::kKeysDiffer, "A73C", "Card cryptogram mismatch - keys may be wrong", true},
      {vfob::FobSetup::kNoProfile, "1234", "No keys for OEF ID 1234", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vfob::fob_setup_name(c.setup));
    sim->remove_card(kReader);
    place(c.setup);
    const NfcState state = identify();
    const auto* key_fob = std::get_if<nfc::KeyFob>(&state);
    ASSERT_NE(key_fob, nullptr);
    EXPECT_EQ(key_fob->info.oef_id, c.oef_id);
    EXPECT_EQ(key_fob->info.scp03_status, c.status);
    EXPECT_FALSE(key_fob->info.authenticated);
    EXPECT_EQ(key_fob->info.external_authenticate, "");
    EXPECT_EQ(key_fob->info.card_cryptogram.empty(), !c.cryptogram_shown);
  }
}

// What the second step's failures show: a key of the wrong length is named as such (no
// EXTERNAL AUTHENTICATE), a fob lifted at EXTERNAL AUTHENTICATE after the cryptogram matched
// shows the transport error.
TEST_F(NfcReaderTest, LocalKeysOfTheWrongLengthAndAFobLiftedAtExternalAuthenticate) {
  const auto fob = place(vfob::FobSetup::kDefault);
  // Only the first of the three keys is short, 15 bytes instead of 16, which is enough to make the
  // whole set unusable.
  options.find_profile = [](const OefId& id) -> std::optional<KeyProfile> {
    return KeyProfile::in_memory(id, SecretBytes(Bytes(15, 0x40)), SecretBytes(Bytes(16, 0x50)),
                                 SecretBytes(Bytes(16, 0x60)));
  };
  NfcState state = identify();
  const auto* key_fob = std::get_if<nfc::KeyFob>(&state);
  ASSERT_NE(key_fob, nullptr);
  EXPECT_EQ(key_fob->info.scp03_status, "Local keys unusable: key must be 16 bytes, not 15");
  EXPECT_FALSE(key_fob->info.authenticated);
  EXPECT_EQ(key_fob->info.external_authenticate, "");
  EXPECT_FALSE(fob->secure_session_open());

  // Fresh options drop the short-key lookup and bring back the default one, but they also clear
  // the backend, which has to be set again.
  options = IdentifyOptions{};
  options.backend = sim;
  // The count starts when the removal is armed, not at the first card: UID, SELECT, two GET DATAs
  // and INITIALIZE UPDATE are transmits 1 to 5 of the next run.
  sim->remove_card_at_transmit(6);  // EXTERNAL AUTHENTICATE, right after INITIALIZE UPDATE
  state = identify();
  key_fob = std::get_if<nfc::KeyFob>(&state);
  ASSERT_NE(key_fob, nullptr);
  EXPECT_EQ(key_fob->info.scp03_status, "Authenticated (local keys)");
  // The flag therefore records that the card proved it holds the keys, not that a secure session
  // is open.
  EXPECT_TRUE(key_fob->info.authenticated) << "the cryptogram checked out before the fob was lifted";
  EXPECT_TRUE(key_fob->info.external_authenticate.starts_with("EXTERNAL AUTHENTICATE err: "))
      << key_fob->info.external_authenticate;
}

// A card whose INITIALIZE UPDATE answer is too short is put in the same class as a payment card,
// and only its UID and ATR are reported.
TEST_F(NfcReaderTest, CardsThatAreNotKeyFobs) {
  for (const auto setup : {vfob::FobSetup::kPaymentCard, vfob::FobSetup::kShortInitUpdate}) {
    SCOPED_TRACE(vfob::fob_setup_name(setup));
    sim->remove_card(kReader);
    const auto card = place(setup);
    const NfcState state = identify();
    EXPECT_EQ(state, NfcState(nfc::OtherCard{
                         OtherCardInfo{kReader, hex::encode(card->uid()), hex::encode(card->atr())}}));
  }
}

TEST_F(NfcReaderTest, ShortPlatformDataLeavesTheOefIdUnknown) {
  vfob::FobConfig config;
  config.card_manager.emplace();
  // Ten bytes are too few to contain the OEF ID. The display then shows a placeholder while the
  // key lookup goes on with FFFF, so the two texts differ.
  config.card_manager->platform_data.resize(10);
  place(vfob::FobSetup::kDefault, config);
  const NfcState state = identify();
  const auto* key_fob = std::get_if<nfc::KeyFob>(&state);
  ASSERT_NE(key_fob, nullptr);
  EXPECT_EQ(key_fob->info.oef_id, "<unknown>");
  EXPECT_EQ(key_fob->info.scp03_status, "No keys for OEF ID FFFF");
}

TEST_F(NfcReaderTest, ConnectAndEntropyFailuresAreErrors) {
  // No card has been placed yet, so the connection itself fails.
  EXPECT_EQ(identify(), NfcState(nfc::NfcError{"connect: PC/SC service error: connect: 0x8010000C"}));
  place(vfob::FobSetup::kDefault);
  // The challenge source is replaceable, which lets the test fail the random generator without
  // touching the card.
  options.challenge = []() -> std::expected<scp03::Challenge, scp03::ScpError> {
    return std::unexpected(scp03::ScpError::entropy("OS Error: 5"));
  };
  EXPECT_EQ(identify(), NfcState(nfc::NfcError{"host challenge: entropy: OS Error: 5"}));
}

// The fob is a genuine one, yet it is reported as another card: without an answer to INITIALIZE
// UPDATE nothing marks it as a key fob. The UID and ATR were read before it was lifted, so they
// are still filled in.
TEST_F(NfcReaderTest, FobLiftedDuringTheReadIsClassifiedByTheStepThatFailed) {
  const auto fob = place(vfob::FobSetup::kDefault);
  sim->remove_card_at_transmit(5);  // the INITIALIZE UPDATE: after UID, SELECT and two GET DATAs
  const NfcState state = identify();
  EXPECT_EQ(state, NfcState(nfc::OtherCard{OtherCardInfo{kReader, hex::encode(fob->uid()), hex::encode(fob->atr())}}));
}

TEST_F(NfcReaderTest, OnlyTheNewestCardsResultIsDelivered) {
  place(vfob::FobSetup::kDefault);
  auto [sender, receiver] = make_channel<NfcMessage>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(2);
  // Request 0 against a counter of 2 is stale, so its result is dropped; request 1 below is the
  // newest and gets through. The read runs on this thread, so try_recv needs no waiting.
  nfc_info_read(kReader, CardTicket{0, counter}, sender, options);  // a newer card arrived since
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::Empty);
  nfc_info_read(kReader, CardTicket{1, counter}, sender, options);
  const auto delivered = receiver.try_recv();
  ASSERT_EQ(delivered.status, RecvStatus::Value);
  const auto* state = std::get_if<nfc_msg::State>(&*delivered.value);
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(std::holds_alternative<nfc::KeyFob>(state->state));
}

}  // namespace
}  // namespace vx::station
