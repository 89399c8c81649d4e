// A container from the server, delivered to the virtual fob the way a station delivers it:
// the fob accepts its session keys, its private key and its certificates, and afterwards
// signs with the key the device certificate names. The virtual fob implements its side on
// its own, so this checks the server's containers against an independent card.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <random>

#include "support/container_reader.hpp"
#include "support/server_fixture.hpp"
#include "vfob/fob_setup.hpp"
#include "vx/key_server/container_key.hpp"
#include "vx/key_server/crypto.hpp"
#include "vx/key_server/fob_container.hpp"

namespace vx::key_server::testing {
namespace {

// Joins byte ranges in the order given. Both the MAC input and the raw APDUs are built with it, so
// the order of the parts is the order of the bytes on the wire.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Status words are the last two bytes of a response, as lower-case hex such as "9000". A response
// too short to hold them gives "none", which matches no expected status.
std::string sw(const Bytes& response) {
  return response.size() < 2 ? "none" : to_hex(ByteView(response).last(2));
}

// The host side of the secure channel, just enough to send C-MACed commands.
class HostChannel {
 public:
  HostChannel(std::shared_ptr<vfob::VirtualFob> fob, Bytes s_mac) : fob_(std::move(fob)), s_mac_(std::move(s_mac)) {}

  // The MAC covers the chaining value, the header and the data. The header's length byte already
  // counts the 8 MAC bytes, so data may be at most 247 bytes. The full 16-byte MAC becomes the
  // next chaining value, while only its first 8 bytes are sent. Commands must therefore reach the
  // fob in the order they were built here.
  Bytes send_maced(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, ByteView data) {
    const Bytes header{cla, ins, p1, p2, static_cast<std::uint8_t>(data.size() + 8)};
    auto mac = aes_cmac(s_mac_, concat({chain_, header, data}));
    EXPECT_TRUE(mac);
    chain_ = *mac;
    return fob_->transmit(concat({header, data, ByteView(*mac).first(8)}));
  }

 private:
  std::shared_ptr<vfob::VirtualFob> fob_;
  Bytes s_mac_;
  Bytes chain_ = Bytes(16, 0);
};

// Wraps a value as tag A0 xx, length, value. Lengths up to 254 take one byte. FF marks the long
// form, so 255 already needs it, and 300 bytes are written as FF 01 2C.
Bytes dgi(std::uint8_t tag_low, const Bytes& value) {
  Bytes out{0xA0, tag_low};
  if (value.size() <= 254) {
    out.push_back(static_cast<std::uint8_t>(value.size()));
  } else {
    out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())});
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Checks a raw r and s pair against the public key in a DER certificate. EVP_DigestVerify hashes
// the message with SHA-256 itself and wants the signature in DER, so r and s are re-encoded first.
// A certificate that does not parse leaves key null and gives false.
bool ecdsa_valid(const Bytes& certificate, ByteView message, ByteView r, ByteView s) {
  const unsigned char* cursor = certificate.data();
  X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(certificate.size()));
  EVP_PKEY* key = cert != nullptr ? X509_get_pubkey(cert) : nullptr;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free below releases them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                 BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = key != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_size), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  X509_free(cert);
  return ok;
}

class KeyServerFobDelivery : public ServerTest {
 protected:
  // Empty strings mean that the step was not reached, which the fault cases rely on. spid_sent is
  // taken from the container, spid_read from the fob.
  struct Outcome {
    std::string external_authenticate;  // status words, hex
    std::string first_store_data;
    std::string factory;
    bool signature_valid = false;
    Bytes spid_read;
    Bytes spid_sent;
  };

  // One fob through INITIALIZE UPDATE, container, EXTERNAL AUTHENTICATE, STORE DATA,
  // FACTORY and GENERAL AUTHENTICATE. Stops at the first refusal.
  Outcome deliver() {
    Outcome outcome;
    auto fob = vfob::make_fob(vfob::FobSetup::kDefault);
    fob->power_on();
    // SELECT by name with a 5-byte application identifier; the secure channel is opened with the
    // application selected here.
    EXPECT_EQ(sw(fob->transmit(Bytes{0x00, 0xA4, 0x04, 0x00, 0x05, 0xA0, 0x00, 0x00, 0x08, 0x57, 0x00})), "9000");

    Challenge host{};
    for (auto& b : host) b = static_cast<std::uint8_t>(rng_() & 0xFF);
    const Bytes init = fob->transmit(concat({Bytes{0x80, 0x50, 0x00, 0x00, 0x08}, host, Bytes{0x00}}));
    // The 34 bytes are 10 of diversification data, 3 of key information, 8 of card challenge, 8 of
    // card cryptogram, a 3-byte sequence counter and 2 status bytes. That gives the offsets 13, 21
    // and 29 used below, and init[10] as the key version.
    EXPECT_EQ(init.size(), 34u);
    if (init.size() != 34u) return outcome;
    Challenge card{};
    std::copy_n(init.begin() + 13, 8, card.begin());
    const Bytes card_crypto(init.begin() + 21, init.begin() + 29);
    const Bytes counter(init.begin() + 29, init.begin() + 32);

    // Identity of this fob as a station reads it; the card UID text is any stable hex here.
    const std::string uid_text = to_hex(fob->uid()) + "0000";
    // The server needs both challenges exactly as exchanged, because the session keys are derived
    // from them. The key version goes out as decimal text, so a byte of 0x30 would be sent as
    // "48".
    const std::string extra =
        "{\"fob\":{\"key_version\":\"" + std::to_string(init[10]) + "\",\"oef\":\"A73C\",\"uid\":\"" + uid_text +
        "\"},\"keyBundleType\":\"dev\",\"scp03\":{\"card_challenge\":\"" + to_hex(card) +
        "\",\"card_cryptogram\":\"" + to_hex(card_crypto) + "\",\"host_challenge\":\"" + to_hex(host) +
        "\",\"sequence_counter\":\"" + to_hex(counter) + "\"},\"station_id\":\"TPS-01\",\"transaction_id\":\"TPS-01-" +
        uid_text.substr(0, 8) + "-1700000000\"}";
    auto result = post_form(*client_, api("/cryptoContainers"),
                            {{"typeID", "0x0900"}, {"seedUUID", seed_uuid_}, {"extra", extra}}, token_);
    EXPECT_TRUE(result && result->status == 200) << (result ? result->body : httplib::to_string(result.error()));
    if (!result || result->status != 200) return outcome;

    auto container = read_container(as_bytes(result->body));
    EXPECT_TRUE(container);
    // The key comes from the seed that connect() requested, and the request above names the same
    // seed by its UUID. The two must stay paired for the payload to decrypt.
    auto plain = aes_cbc_decrypt(container_key_.view(), container->payload);
    auto payload = read_payload(*plain);
    EXPECT_TRUE(payload && payload->fields.size() == kFieldCount);
    if (!payload || payload->fields.size() != kFieldCount) return outcome;
    const auto& f = payload->fields;
    outcome.spid_sent = f[kFieldSpid];

    // The session MAC key comes out of the container; this side never derives it. The channel
    // starts from a zero chaining value, so EXTERNAL AUTHENTICATE has to be the first command sent
    // through it.
    HostChannel channel(fob, f[kFieldSMac]);
    outcome.external_authenticate = sw(channel.send_maced(0x84, 0x82, 0x01, 0x00, f[kFieldHostCryptogram]));
    if (outcome.external_authenticate != "9000") return outcome;

    // The private key goes first, so first_store_data reports how the fob judged the key blob. The
    // fault cases below depend on this order.
    const Bytes dgis[] = {dgi(0x03, f[kFieldPrivateKey]), dgi(0x01, f[kFieldSpid]),    dgi(0x02, f[kFieldDeviceCert]),
                          dgi(0x04, f[kFieldIcaCert]),     dgi(0x05, f[kFieldRootCert]), dgi(0x06, f[kFieldIrk])};
    std::uint8_t block = 0;
    for (const Bytes& d : dgis) {
      // 245 bytes of data plus 8 of MAC make a length byte of 253, which still fits a short APDU.
      // A 600-byte group goes out as 245, 245 and 110 bytes. Each group starts in a new block, but
      // the block number in P2 runs on across groups.
      for (std::size_t at = 0; at < d.size(); at += 245) {
        const ByteView slice = ByteView(d).subspan(at, std::min<std::size_t>(245, d.size() - at));
        const std::string status = sw(channel.send_maced(0x84, 0xE2, 0x00, block++, slice));
        if (outcome.first_store_data.empty()) outcome.first_store_data = status;
        if (status != "9000") return outcome;
      }
    }
    // The closing STORE DATA carries no data, only its MAC, and takes the next block number. P1
    // 0x80 marks it as the last block.
    outcome.factory = sw(channel.send_maced(0x84, 0xE2, 0x80, block, {}));
    if (outcome.factory != "9000") return outcome;

    const Bytes spid = fob->transmit(Bytes{0x00, 0xCA, 0x00, 0x09, 0x00});
    if (sw(spid) == "9000") outcome.spid_read.assign(spid.begin(), spid.end() - 2);

    Bytes challenge(32);
    for (auto& b : challenge) b = static_cast<std::uint8_t>(rng_() & 0xFF);
    // The length 0x26 is 38: 7C 24, then 81 20 with the 32-byte challenge, then the empty tag 82
    // that asks for the response. The last 00 is Le and lies outside that count.
    const Bytes ga = fob->transmit(concat({Bytes{0x00, 0x87, 0x11, 0x9E, 0x26, 0x7C, 0x24, 0x81, 0x20}, challenge,
                                           Bytes{0x82, 0x00, 0x00}}));
    // 70 bytes are 4 of tags and lengths, 32 of r, 32 of s and 2 of status, hence the offsets 4
    // and 36 below.
    EXPECT_EQ(ga.size(), 70u) << to_hex(ga);
    if (ga.size() == 70u) {
      outcome.signature_valid =
          ecdsa_valid(f[kFieldDeviceCert], challenge, ByteView(ga).subspan(4, 32), ByteView(ga).subspan(36, 32));
    }
    return outcome;
  }

  // Starts the server, logs in and derives the container key once; later deliver() calls reuse it.
  // Results go into members because the ASSERT macros need a function returning void.
  void connect() {
    start();
    token_ = password_grant(*client_, *server_).access;
    auto [uuid, seed] = request_seed(*client_, *server_, token_);
    seed_uuid_ = uuid;
    // The seed arrives as Base64 over its hex text. 32 hex digits become 44 characters, and
    // EVP_DecodeBlock counts the padding as a zero byte and returns 33, so only the first 32 bytes
    // are kept.
    Bytes hex_text(seed.size());
    const int n = EVP_DecodeBlock(hex_text.data(), reinterpret_cast<const unsigned char*>(seed.data()),
                                  static_cast<int>(seed.size()));
    ASSERT_GE(n, 32);
    auto value = from_hex(std::string(hex_text.begin(), hex_text.begin() + 32));
    ASSERT_TRUE(value);
    auto key = derive_container_key(default_seed_prefix(), *value);
    ASSERT_TRUE(key);
    container_key_ = std::move(*key);
  }

  std::mt19937 rng_{31337};  // fixed seed for host challenges and GA challenges
  std::string token_;
  std::string seed_uuid_;
  Secret container_key_;
};

TEST_F(KeyServerFobDelivery, TheFobTakesTheContainerAndSignsWithItsKey) {
  connect();
  const Outcome outcome = deliver();
  EXPECT_EQ(outcome.external_authenticate, "9000");
  EXPECT_EQ(outcome.first_store_data, "9000");
  EXPECT_EQ(outcome.factory, "9000");
  EXPECT_TRUE(outcome.signature_valid);
  EXPECT_EQ(outcome.spid_read, outcome.spid_sent);
  EXPECT_EQ(outcome.spid_read.size(), 40u);
}

// An empty first_store_data means that delivery must stop before any STORE DATA is sent.
struct FaultCase {
  const char* name;
  std::function<void(Behaviour&)> fault;
  const char* external_authenticate;
  const char* first_store_data;
};

// Wrong session keys already fail the first MACed command. A bad private key blob leaves the
// channel intact, so authentication succeeds and the first STORE DATA is refused instead.
TEST_F(KeyServerFobDelivery, TheFobRefusesWhatTheFaultsBreak) {
  connect();
  const FaultCase cases[] = {
      {"wrong session keys", [](Behaviour& b) { b.container.wrong_session_keys = true; }, "6982", ""},
      {"private key under another DEK", [](Behaviour& b) { b.container.private_key = PrivateKeyBlob::kWrongDek; },
       "9000", "6a80"},
      {"padding at byte 31", [](Behaviour& b) { b.container.private_key = PrivateKeyBlob::kPaddingAt31; }, "9000",
       "6a80"},
  };
  for (const auto& c : cases) {
    // Resetting first keeps the fault of one case from carrying over into the next, since
    // update_behaviour edits the current settings.
    server_->set_behaviour(Behaviour{});
    server_->update_behaviour(c.fault);
    const Outcome outcome = deliver();
    EXPECT_EQ(outcome.external_authenticate, c.external_authenticate) << c.name;
    EXPECT_EQ(outcome.first_store_data, c.first_store_data) << c.name;
    EXPECT_FALSE(outcome.signature_valid) << c.name;
  }
}

}  // namespace
}  // namespace vx::key_server::testing
