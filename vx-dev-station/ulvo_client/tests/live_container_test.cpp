// Containers the local key server makes, read by the station: the server builds them with
// its own code, so what the station takes out is checked against values it computes itself
// (session keys and host cryptogram from the static keys and the fob's challenges) and
// against the server's records and fob chain. Faulty containers are caught where the
// station looks.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <functional>
#include <random>

#include "live_support_test.hpp"
#include "vx/base/hex.hpp"
#include "vx/scp03/derive.hpp"
#include "vx/source/item_tags.hpp"
#include "vx/ulvo/api.hpp"
#include "vx/ulvo/session_keys.hpp"
#include "vx/ulvo/signature.hpp"
#include "vx/ulvo/ulvo_input.hpp"
#include "vx/base/ossl.hpp"

namespace vx::ulvo::live {
namespace {

using ks::Endpoint;


// d2i_X509 advances the pointer it is given, so it gets a local copy and not the view's own.
// Malformed DER yields a null pointer, which callers must check before use.
ossl::X509Ptr certificate(ByteView der) {
  const unsigned char* p = der.data();
  return ossl::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Copies the secret into ordinary bytes, so that values can be compared with == and printed by the
// test framework.
Bytes bytes(const SecretBytes& secret) { return {secret.view().begin(), secret.view().end()}; }
Bytes bytes(const scp03::Cryptogram& cryptogram) { return {cryptogram.begin(), cryptogram.end()}; }

// The session keys and host cryptogram the station's own secure channel code derives for
// the fob's exchange.
struct StationSession {
  Bytes s_enc, s_mac, s_rmac, host_cryptogram;
};
// S-ENC comes from the static ENC key, while S-MAC and S-RMAC both come from the static MAC key
// and differ in the derivation constant alone. The host cryptogram is computed with S-MAC, so that
// key must be derived before it. The static DEK plays no part here; the tests pass it to
// build_ulvo_input() separately.
StationSession station_session(const ks::StaticKeys& keys, const SimulatedFob& fob) {
  const scp03::Challenge& host = fob.exchange.host;
  const scp03::Challenge& card = fob.exchange.card;
  StationSession s;
  s.s_enc = bytes(scp03::derive_session_key(keys.enc, scp03::kConstantSessionEnc, host, card));
  s.s_mac = bytes(scp03::derive_session_key(keys.mac, scp03::kConstantSessionMac, host, card));
  s.s_rmac = bytes(scp03::derive_session_key(keys.mac, scp03::kConstantSessionRmac, host, card));
  s.host_cryptogram = bytes(scp03::host_cryptogram(s.s_mac, host, card));
  return s;
}

// issue() fills the members below, and the tests read them afterwards. Calling it again replaces
// them all, so key_, fob_ and container_ belong together and describe the latest container.
class LiveContainer : public LiveServer {
 protected:
  // The station's connection goes first, so the server need not wait for it to idle out.
  void TearDown() override {
    connection_.reset();
    LiveServer::TearDown();
  }

  // Logs in, takes a seed, derives the container key from it and the configured prefix,
  // and asks for one container for a simulated fob.
  void issue() {
    // Kept on the heap so that a repeated issue() can replace the connection and TearDown() can
    // close it ahead of the server.
    connection_ = std::make_unique<UlvoConnection>(connect_station());
    cfg_ = config();
    const auto seed = request_seed(*connection_->client());
    ASSERT_TRUE(seed.has_value()) << seed.error();
    // The key is derived from the seed's text, while the container request names the same seed by
    // its UUID. Both must come from one response, or the payload will not decrypt with key_.
    auto key = derive_container_key(seed->seed_text(), cfg_.seed_derivation_prefix.view());
    ASSERT_TRUE(key.has_value()) << key.error();
    key_ = std::move(*key);
    // The generator moves on with each call, so repeated containers are made for different
    // challenges. The static keys must be those the server derives from, otherwise the session
    // keys cannot agree.
    fob_ = simulated_fob(rng_, ks::development_keys());
    auto container = generate_container(*connection_->client(), cfg_.ulvo.container_type_id, seed->seed_uuid, kSerial,
                                        fob_.extra);
    ASSERT_TRUE(container.has_value()) << container.error();
    container_ = std::move(*container);
  }

  // The fixed seed makes a failure repeatable: each test gets a new fixture and so starts from the
  // same sequence of challenges.
  std::mt19937 rng_{5150};
  std::unique_ptr<UlvoConnection> connection_;
  UlvoConfig cfg_;
  ContainerKey key_;
  SimulatedFob fob_;
  GeneratedContainer container_;
};

// Follows one container all the way: issue, open, compare every checked field with an independent
// source, build the provisioning input, and report the usage. The sources are the station's own
// derivation, the server's record and the server's certificates.
TEST_F(LiveContainer, ServerContainerBecomesTheFobsProvisioningInput) {
  start();
  ASSERT_NO_FATAL_FAILURE(issue());
  // The newest record belongs to the container just issued. This is a copy, so later changes to
  // the server's record do not appear in it.
  const ks::IssuedContainer issued = server_->request_log().containers.back();
  EXPECT_EQ(container_.container_uuid, issued.uuid);

  // The key the operator's configuration names, as make-pki.sh wrote it.
  const auto opened = open_container(container_.data, read_text(cfg_.signing_pubkey_path), key_);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const auto& fields = opened->payload.fields;
  ASSERT_EQ(fields.size(), 13U);
  EXPECT_EQ(std::string(opened->container.header.cid.begin(), opened->container.header.cid.end()), issued.cid);

  // A missing field gives empty bytes instead of a null dereference, so it fails as an ordinary
  // mismatch in the comparisons below.
  const auto value = [&](PayloadKind kind) {
    const PayloadField* field = first_field(fields, kind);
    return field == nullptr ? Bytes{} : bytes(field->value);
  };
  const StationSession session = station_session(ks::development_keys(), fob_);
  EXPECT_EQ(value(PayloadKind::Uid), fob_.uid);
  EXPECT_EQ(value(PayloadKind::Fesn), Bytes(issued.fesn.begin(), issued.fesn.end()));
  EXPECT_EQ(value(PayloadKind::Spid), Bytes(issued.spid.begin(), issued.spid.end()));
  EXPECT_EQ(hex::encode(value(PayloadKind::SEnc)), hex::encode(session.s_enc));
  EXPECT_EQ(hex::encode(value(PayloadKind::SMac)), hex::encode(session.s_mac));
  EXPECT_EQ(hex::encode(value(PayloadKind::SRmac)), hex::encode(session.s_rmac));
  EXPECT_EQ(hex::encode(value(PayloadKind::HostCrypto)), hex::encode(session.host_cryptogram));
  EXPECT_EQ(value(PayloadKind::QtrNfcIca), server_->fob_ica_der());
  EXPECT_EQ(value(PayloadKind::QtrNfcRoot), server_->fob_root_der());
  const auto device = certificate(value(PayloadKind::FobPubCert));
  const auto ica = certificate(server_->fob_ica_der());
  ASSERT_TRUE(device && ica);
  // X509_verify returns 1 for a good signature, 0 for a bad one and a negative value on error, so
  // the result is compared with 1 and not just tested for truth. It checks the signature alone,
  // not validity dates or names.
  EXPECT_EQ(X509_verify(device.get(), X509_get0_pubkey(ica.get())), 1) << "device certificate not issued by the ICA";

  auto keys = session_keys_from_payload(fields);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  // This comparison must come before build_ulvo_input(), because the keys are moved into that
  // call.
  EXPECT_EQ(bytes(keys->s_enc), session.s_enc);
  const ks::StaticKeys dev = ks::development_keys();
  const auto input = build_ulvo_input(fields, std::move(*keys), SecretBytes(ByteView(dev.dek)));
  ASSERT_TRUE(input.has_value()) << input.error();
  // The expected items in their required order, each paired with the payload field its value comes
  // from. Position matters: item i is checked against entry i for both tag and value.
  const std::pair<source::ItemTag, PayloadKind> order[] = {
      {source::kTagPrivateKey, PayloadKind::FobPrivKey},      {source::kTagSpid, PayloadKind::Spid},
      {source::kTagDeviceCertificate, PayloadKind::FobPubCert}, {source::kTagIcaCertificate, PayloadKind::QtrNfcIca},
      {source::kTagCmsRootCertificate, PayloadKind::QtrNfcRoot}, {source::kTagBleIrk, PayloadKind::Irk},
  };
  ASSERT_EQ(input->items.size(), std::size(order));
  for (std::size_t i = 0; i < std::size(order); ++i) {
    SCOPED_TRACE(field_label(order[i].second));
    EXPECT_EQ(input->items[i].tag, Bytes(order[i].first.begin(), order[i].first.end()));
    // Values must pass through byte for byte. That includes the private key, which stays encrypted
    // under the DEK as it arrived.
    EXPECT_EQ(bytes(input->items[i].value), value(order[i].second));
  }
  EXPECT_EQ(bytes(input->channel_keys.mac), session.s_mac);

  const auto reported = report_usage(*connection_->client(), container_.container_uuid, kSerial);
  ASSERT_TRUE(reported.has_value()) << reported.error();
  // The log is fetched again because `issued` was copied before the usage report.
  EXPECT_TRUE(server_->request_log().containers.back().used);
}

// Each fault the server can put into a container, and where the station's reading stops.
TEST_F(LiveContainer, FaultyContainersAreCaughtWhereTheStationLooks) {
  const struct {
    const char* name;
    std::function<void(ks::ContainerFaults&)> fault;
    // For the private key cases, 48 bytes are 32 key bytes plus 16 of padding. Padding that begins
    // at byte 31 would leave a 31-byte key, and the short blob of 32 bytes lacks one 16-byte
    // block.
    std::string error;          // empty: the input is built; otherwise the start of the failure
    bool station_keys = true;   // the container's session keys are the station's own
  } cases[] = {
      {"as made", [](ks::ContainerFaults&) {}, ""},
      {"digest signed without the PKCS #1 wrapping",
       [](ks::ContainerFaults& f) { f.signature_form = ks::SignatureForm::kRawDigest; }, ""},
      {"checksum algorithm 1", [](ks::ContainerFaults& f) { f.checksum_algorithm = 1; }, ""},
      {"checksum algorithm 2", [](ks::ContainerFaults& f) { f.checksum_algorithm = 2; }, ""},
      {"checksum algorithm 3", [](ks::ContainerFaults& f) { f.checksum_algorithm = 3; }, ""},
      {"unknown fields after the known ones", [](ks::ContainerFaults& f) { f.unknown_fields = 2; }, ""},
      {"one signature bit flipped", [](ks::ContainerFaults& f) { f.bad_signature = true; },
       "signature: RSA mismatch: dec[0..16]="},
      {"payload under another key", [](ks::ContainerFaults& f) { f.wrong_payload_key = true; },
       "payload: invalid payload start code: 0x"},
      {"session keys from other static keys", [](ks::ContainerFaults& f) { f.wrong_session_keys = true; }, "", false},
      {"fields from S-RMAC on missing", [](ks::ContainerFaults& f) { f.field_count = 6; },
       "keys: ULVO container missing S-RMAC"},
      {"private key under another key", [](ks::ContainerFaults& f) { f.private_key = ks::PrivateKeyBlob::kWrongDek; },
       "input: ULVO private key: S-DEK decryption has no valid ISO 9797-1 M2 padding"},
      {"private key padding at byte 31",
       [](ks::ContainerFaults& f) { f.private_key = ks::PrivateKeyBlob::kPaddingAt31; },
       "input: ULVO private key: S-DEK decryption has no valid ISO 9797-1 M2 padding"},
      {"private key cut short", [](ks::ContainerFaults& f) { f.private_key = ks::PrivateKeyBlob::kShort; },
       "input: ULVO private key: expected 48 card-ready bytes, got 32"},
  };
  start();
  const ks::StaticKeys dev = ks::development_keys();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behave([&](ks::Behaviour& b) {
      // Clearing first keeps the previous case's faults from adding to this one.
      b.container = {};
      c.fault(b.container);
    });
    // The behaviour must already be set, as it applies while the server builds the container. A
    // fatal assertion inside issue() returns from issue() alone, so the macro is needed to stop
    // this test as well.
    ASSERT_NO_FATAL_FAILURE(issue());
    // Runs the station's steps in order and stops at the first failure. open_container() already
    // prefixes its errors, and the two later steps get "keys: " and "input: " here. On success the
    // value says whether the container's S-ENC equals the station's own.
    const auto outcome = [&]() -> std::expected<bool, std::string> {
      auto opened = open_container(container_.data, server_->signing_public_key_pem(), key_);
      if (!opened) return std::unexpected(opened.error());
      auto keys = session_keys_from_payload(opened->payload.fields);
      if (!keys) return std::unexpected("keys: " + keys.error());
      // Evaluated before the keys are moved into build_ulvo_input() on the next line.
      const bool own = bytes(keys->s_enc) == station_session(dev, fob_).s_enc;
      auto input = build_ulvo_input(opened->payload.fields, std::move(*keys), SecretBytes(ByteView(dev.dek)));
      if (!input) return std::unexpected("input: " + input.error());
      return own;
    }();
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_EQ(*outcome, c.station_keys);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
    }
  }
}

TEST_F(LiveContainer, A4096BitSigningKeyVerifiesWithItsOwnPublicKeyOnly) {
  // This changes the server's key but not the configuration file, whose signing_pubkey_path still
  // names the default public key. The last check relies on that difference.
  options_.signing_key = pki_file("signing-4096.key");
  start();
  ASSERT_NO_FATAL_FAILURE(issue());
  const auto container = parse_container(container_.data);
  ASSERT_TRUE(container.has_value()) << container.error();
  // An RSA signature is as long as the modulus: 4096 / 8 = 512 bytes.
  EXPECT_EQ(container->signature.size(), 512U);
  const auto own = verify_container_signature(*container, read_text(pki_file("signing-4096-pub.pem")));
  EXPECT_TRUE(own.has_value()) << own.error();
  const auto other = verify_container_signature(*container, read_text(cfg_.signing_pubkey_path));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().starts_with("RSA mismatch: ")) << other.error();
}

}  // namespace
}  // namespace vx::ulvo::live
