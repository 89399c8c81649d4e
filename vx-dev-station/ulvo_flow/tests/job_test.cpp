// The armed job and its slot, and a secure channel on session keys handed in from outside.
#include <gtest/gtest.h>

#include <random>

#include "vx/scp03/channel.hpp"
#include "vx/ulvo/http.hpp"
#include "vx/ulvo_flow/job.hpp"

namespace vx::ulvo_flow {
namespace {

// A client that never sends: the slot only passes shares of it around.
class NoHttp final : public ulvo::HttpClient {
 public:
  std::expected<ulvo::HttpResponse, std::string> send(const ulvo::HttpRequest&) override {
    return std::unexpected(std::string("not in this test"));
  }
};

// All 32 bytes carry the same fill, so checking a single byte, first or last, is enough to tell
// one key from another.
ulvo::ContainerKey key_of(std::uint8_t fill) { return {SecretBytes(Bytes(32, fill))}; }

// Each call builds a new client, tracker and flag, so two jobs can share these pointers only if
// one was copied from the other.
UlvoJob sample_job(std::string seed_uuid, std::uint8_t key_fill) {
  auto client = std::make_shared<ulvo::UlvoClient>(ulvo::ClientEndpoints{"https://ks", "https://iam", "id"},
                                                   std::make_unique<NoHttp>());
  return UlvoJob{client,
                 std::move(seed_uuid),
                 std::make_shared<station::StepTracker>(),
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
  // Taken before the slot changes and kept to the end, standing in for a reader thread that is
  // still working on its job.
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
  // Must stop the test on a wrong size, because the next line reads index 31.
  ASSERT_EQ(taken->container_key.bytes.size(), 32u);
  EXPECT_EQ(taken->container_key.bytes.view()[31], 0x11);
  // Both copies are alive here, so equal addresses could only mean a shared buffer, not memory
  // that was freed and reused.
  EXPECT_NE(taken->container_key.bytes.data(), replaced->container_key.bytes.data());

  const UlvoJob again = taken->clone();
  EXPECT_EQ(again.tracker, taken->tracker);
  EXPECT_EQ(again.report_usage, taken->report_usage);
  EXPECT_EQ(again.client, taken->client);
}

TEST(UlvoJobSlot, OnlyAConnectedOutcomeMakesAJob) {
  auto tracker = std::make_shared<station::StepTracker>();
  auto flag = std::make_shared<ReportUsageFlag>(true);
  ConnectOutcome outcome;
  // Only the client of this temporary job is wanted; shared ownership keeps it alive once the job
  // is gone.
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
  // Outcome is read again after the call, so making a job must leave its values, connection and
  // key in place.
  EXPECT_EQ(job->values, *outcome.values);
  EXPECT_EQ(job->tracker, tracker);
  EXPECT_EQ(job->report_usage, flag);
  EXPECT_EQ(job->container_key.bytes.view()[0], 0x44);
  // Unlike the client, tracker and flag, the key bytes are duplicated: the job has a buffer of its
  // own.
  EXPECT_NE(job->container_key.bytes.data(), outcome.container_key->bytes.data());
}

// The session keys a key server hands out (derived here from the static keys) must open the
// same channel as the static keys: the same EXTERNAL AUTHENTICATE and the same commands after it.
TEST(ServerSessionKeys, OpenTheSameChannelAsTheStaticKeys) {
  // The fixed seed gives the same keys and challenges on every run, so a failure can be repeated.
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
  // Stands for the card's answer to INITIALIZE UPDATE. The cryptogram has to come from the same
  // MAC session key and both challenges, or the host side would reject the card before sending
  // anything. Both channels start from this one value.
  scp03::PendingChannel pending{host, {}};
  pending.response.card_challenge = card;
  pending.response.card_cryptogram = scp03::card_cryptogram(s_mac.view(), host, card);

  // Each channel's commands as the card got them.
  std::vector<transport::CommandApdu> by_static;
  std::vector<transport::CommandApdu> by_session;
  // The returned exchange keeps a reference to the vector, which therefore has to outlive the
  // channel using it. Every command is recorded and answered with 90 00 and no data.
  const auto recorder = [](std::vector<transport::CommandApdu>& sent) {
    return transport::Exchange([&sent](const transport::CommandApdu& command)
                                   -> std::expected<transport::ResponseApdu, transport::TransportError> {
      sent.push_back(command);
      return transport::ResponseApdu{{}, transport::classify(0x90, 0x00)};
    });
  };
  // With encryption on top of the MAC, a difference in either the ENC or the MAC session key shows
  // up in the wrapped data.
  constexpr std::uint8_t kLevel = scp03::kLevelCMac | scp03::kLevelCDecryption;
  auto derived = scp03::authenticate(recorder(by_static), pending, k_enc, k_mac, kLevel);
  ASSERT_TRUE(derived.has_value()) << derived.error().text();
  // The MAC key is cloned, so s_mac keeps its own bytes. ENC is derived from k_enc, while MAC and
  // RMAC both come from k_mac.
  auto handed = scp03::authenticate(
      recorder(by_session), pending,
      scp03::SessionKeys{scp03::derive_session_key(k_enc, scp03::kConstantSessionEnc, host, card), s_mac.clone(),
                         scp03::derive_session_key(k_mac, scp03::kConstantSessionRmac, host, card)},
      kLevel);
  ASSERT_TRUE(handed.has_value()) << handed.error().text();
  // Opening a channel sends exactly one command, the EXTERNAL AUTHENTICATE compared below.
  ASSERT_EQ(by_static.size(), 1u);
  ASSERT_EQ(by_session.size(), 1u);
  EXPECT_EQ(by_session[0].data, by_static[0].data);
  // 40 bytes is not a multiple of the 16-byte AES block, so padding to 48 is covered as well.
  const transport::CommandApdu store{0x80, 0xE2, 0x00, 0x00, random_bytes(40), std::nullopt};
  // SCP03 chains each MAC to the one before and counts commands for encryption, so repeating the
  // same command checks that both channels advance in step. Each round must wrap once on both
  // sides.
  for (int i = 0; i < 3; ++i) {
    const auto a = derived->wrap(store);
    const auto b = handed->wrap(store);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->data, b->data) << "command " << i;
  }
}

TEST(ServerSessionKeys, KeysOfTheWrongSizeSendNothing) {
  std::size_t sent = 0;
  // This card accepts everything, so a failure can only come from the host side, and the counter
  // shows whether a command got out.
  const transport::Exchange card = [&sent](const transport::CommandApdu&)
      -> std::expected<transport::ResponseApdu, transport::TransportError> {
    ++sent;
    return transport::ResponseApdu{{}, transport::classify(0x90, 0x00)};
  };
  // Only the middle key, the MAC key, is wrong: 15 bytes instead of 16. The pending channel is
  // left at its defaults, so the KeyLength error expected below also shows that key sizes are
  // judged before the card's cryptogram.
  const auto opened = scp03::authenticate(
      card, scp03::PendingChannel{},
      scp03::SessionKeys{SecretBytes(Bytes(16, 1)), SecretBytes(Bytes(15, 2)), SecretBytes(Bytes(16, 3))},
      scp03::kLevelCMac);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().crypto.kind, scp03::ScpCryptoError::Kind::KeyLength);
  EXPECT_EQ(sent, 0u);
}

}  // namespace
}  // namespace vx::ulvo_flow
