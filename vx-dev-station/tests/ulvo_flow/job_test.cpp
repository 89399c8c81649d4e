// The armed job and its slot, and a secure channel on session keys handed in from outside.
#include <gtest/gtest.h>

#include <random>

#include "vx/scp03/channel.hpp"
#include "vx/station/ulvo/http.hpp"
#include "vx/station/ulvo_flow/job.hpp"

namespace vx::station {
namespace {

// A client that never sends: the slot only passes shares of it around.
class NoHttp final : public ulvo::HttpClient {
 public:
  std::expected<ulvo::HttpResponse, std::string> send(const ulvo::HttpRequest&) override {
    return std::unexpected(std::string("not in this test"));
  }
};

ulvo::ContainerKey key_of(std::uint8_t fill) { return {SecretBytes(Bytes(32, fill))}; }

UlvoJob sample_job(std::string seed_uuid, std::uint8_t key_fill) {
  auto client = std::make_shared<ulvo::UlvoClient>(ulvo::ClientEndpoints{"https://ks", "https://iam", "id"},
                                                   std::make_unique<NoHttp>());
  return UlvoJob{client,
                 std::move(seed_uuid),
                 std::make_shared<StepTracker>(),
                 ServerValues{},
                 std::make_shared<ReportUsageFlag>(false),
                 key_of(key_fill)};
}

TEST(UlvoJobSlot, HandsOutIndependentCopiesOfTheArmedJob) {
  UlvoJobSlot slot;
  EXPECT_FALSE(slot.armed());
  EXPECT_FALSE(slot.copy().has_value());

  slot.set(sample_job("seed-1", 0x11));
  ASSERT_TRUE(slot.armed());
  const auto taken = slot.copy();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->seed_uuid, "seed-1");
  EXPECT_EQ(taken->container_key.bytes.view()[0], 0x11);

  // Replacing and emptying the slot leaves the copy a reader thread holds as it was, with
  // its own key bytes and the same shared tracker, flag and client.
  slot.set(sample_job("seed-2", 0x22));
  const auto replaced = slot.copy();
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->seed_uuid, "seed-2");
  slot.clear();
  EXPECT_FALSE(slot.armed());
  EXPECT_FALSE(slot.copy().has_value());
  EXPECT_EQ(taken->seed_uuid, "seed-1");
  ASSERT_EQ(taken->container_key.bytes.size(), 32u);
  EXPECT_EQ(taken->container_key.bytes.view()[31], 0x11);
  EXPECT_NE(taken->container_key.bytes.data(), replaced->container_key.bytes.data());

  const UlvoJob again = taken->clone();
  EXPECT_EQ(again.tracker, taken->tracker);
  EXPECT_EQ(again.report_usage, taken->report_usage);
  EXPECT_EQ(again.client, taken->client);
}

TEST(UlvoJobSlot, OnlyAConnectedOutcomeMakesAJob) {
  auto tracker = std::make_shared<StepTracker>();
  auto flag = std::make_shared<ReportUsageFlag>(true);
  ConnectOutcome outcome;
  outcome.connection =
      std::make_shared<ulvo::UlvoConnection>(sample_job("", 0).client, nullptr);
  outcome.seed.seed_uuid = "seed-7";
  outcome.values = ServerValues{"LINE-7", "0x0901", "prod", "keys/signing.pem", nullptr};
  outcome.error = "HTTP 500: seed service down";
  EXPECT_FALSE(make_ulvo_job(outcome, tracker, flag).has_value()) << "a connection without the connected flag";

  outcome.error.reset();
  outcome.connected = true;
  outcome.container_key = key_of(0x44);
  const auto job = make_ulvo_job(outcome, tracker, flag);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->client, outcome.connection->client());
  EXPECT_EQ(job->seed_uuid, "seed-7");
  EXPECT_EQ(job->values, *outcome.values);
  EXPECT_EQ(job->tracker, tracker);
  EXPECT_EQ(job->report_usage, flag);
  EXPECT_EQ(job->container_key.bytes.view()[0], 0x44);
  EXPECT_NE(job->container_key.bytes.data(), outcome.container_key->bytes.data());
}

// The session keys of a channel opened with static keys, adopted by a second channel: both
// must wrap EXTERNAL AUTHENTICATE and the commands after it identically.
TEST(AdoptedSession, WrapsLikeTheSessionItWasDerivedFrom) {
  std::mt19937 rng(20240611);
  const auto random_bytes = [&](std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  };
  const Bytes k_enc = random_bytes(16);
  const Bytes k_mac = random_bytes(16);
  scp03::Challenge host{};
  scp03::Challenge card{};
  const Bytes h = random_bytes(8);
  const Bytes c = random_bytes(8);
  std::copy(h.begin(), h.end(), host.begin());
  std::copy(c.begin(), c.end(), card.begin());

  const SecretBytes s_mac = scp03::derive_session_key(k_mac, scp03::kConstantSessionMac, host, card);
  const scp03::Cryptogram card_cryptogram = scp03::card_cryptogram(s_mac.view(), host, card);

  // The static keys' channel, with the EXTERNAL AUTHENTICATE it sent.
  std::vector<transport::CommandApdu> sent;
  const transport::Exchange card_side = [&sent](const transport::CommandApdu& command)
      -> std::expected<transport::ResponseApdu, transport::TransportError> {
    sent.push_back(command);
    return transport::ResponseApdu{{}, transport::classify(0x90, 0x00)};
  };
  scp03::PendingChannel pending{host, {}};
  pending.response.card_challenge = card;
  pending.response.card_cryptogram = card_cryptogram;
  auto opened = scp03::authenticate(card_side, pending, k_enc, k_mac, scp03::kLevelCMac | scp03::kLevelCDecryption);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  ASSERT_EQ(sent.size(), 1u);
  scp03::SecureChannel derived = std::move(*opened);

  scp03::SecureChannel adopted;
  ASSERT_TRUE(adopted
                  .adopt_session(scp03::derive_session_key(k_enc, scp03::kConstantSessionEnc, host, card),
                                 s_mac.clone(),
                                 scp03::derive_session_key(k_mac, scp03::kConstantSessionRmac, host, card),
                                 scp03::kLevelCMac | scp03::kLevelCDecryption)
                  .has_value());
  const scp03::Cryptogram host_cryptogram = scp03::host_cryptogram(s_mac.view(), host, card);
  const transport::CommandApdu own_external_authenticate{0x84,
                                                         0x82,
                                                         scp03::kLevelCMac | scp03::kLevelCDecryption,
                                                         0x00,
                                                         Bytes(host_cryptogram.begin(), host_cryptogram.end()),
                                                         std::nullopt};
  const auto first_b = adopted.wrap_first(own_external_authenticate);
  ASSERT_TRUE(first_b);
  EXPECT_EQ(first_b->data, sent[0].data);
  const transport::CommandApdu store{0x80, 0xE2, 0x00, 0x00, random_bytes(40), std::nullopt};
  for (int i = 0; i < 3; ++i) {
    const auto a = derived.wrap(store);
    const auto b = adopted.wrap(store);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->data, b->data) << "command " << i;
  }
}

TEST(AdoptedSession, RefusesKeysOfTheWrongSize) {
  scp03::SecureChannel channel;
  const auto adopted =
      channel.adopt_session(SecretBytes(Bytes(16, 1)), SecretBytes(Bytes(15, 2)), SecretBytes(Bytes(16, 3)), 1);
  ASSERT_FALSE(adopted.has_value());
  EXPECT_EQ(adopted.error().kind, scp03::ScpCryptoError::Kind::KeyLength);
  EXPECT_FALSE(channel.established());
}

}  // namespace
}  // namespace vx::station
