// The two key set back ends over one table of published vectors, and the token back end's own
// faults, on SoftHSM2 tokens made in this test's run folder (never the machine's tokens).
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <openssl/evp.h>

#include "test_util.hpp"
#include "vx/scp03/key_check_value.hpp"
#include "vx/scp03/aes.hpp"
#include "vx/scp03/key_set.hpp"
#include "vx/scp03/token_keys.hpp"
#include "vx/test_token/softhsm.hpp"
#include "vx/testing/scp03_vectors.hpp"

namespace vx::scp03 {
namespace {

using testing::bytes;
using testing::command;
using testing::encoded;
namespace trace = ::scp03_vectors::real_card;
namespace level03 = ::scp03_vectors::level03;

constexpr const char* kLine = "vx-line";    // the keys the tests use
constexpr const char* kSpare = "vx-spare";  // never logged in: the PIN faults
// Shared by both back ends: stored under the label dek in the line token and handed directly to
// the memory key set, so that their DEK results can be compared.
constexpr std::string_view kDek = "606162636465666768696a6b6c6d6e6f";
// Filler for places where the label or the permission is under test and the key's value is not.
constexpr std::string_view kSpareKey = "0f0e0d0c0b0a09080706050403020100";

// Turns hex into an 8-byte array for challenges and cryptograms alike. Shorter input leaves zeros
// at the end and longer input is cut, without an error, so a vector of the wrong length shows up
// only as a failed comparison later.
Challenge eight(std::string_view hex_text) {
  Challenge out{};
  const Bytes raw = bytes(hex_text);
  std::copy_n(raw.begin(), std::min(raw.size(), out.size()), out.begin());
  return out;
}

// Names a key by token and label alone. The module goes separately into the TokenKeyRefs, so the
// URI's own module path stays unset.
Pkcs11Uri key(std::string object, std::string token = kLine) {
  Pkcs11Uri uri;
  uri.token = std::move(token);
  uri.object = std::move(object);
  return uri;
}

// The defaults give the line token's DEK and the SoftHSM module, so a test spells out only the
// part it is about. Callers that work on another token must pass the DEK too, or the three keys
// end up in two tokens.
TokenKeyRefs refs(Pkcs11Uri enc, Pkcs11Uri mac, Pkcs11Uri dek = key("dek"),
                  std::string module = test_token::kSoftHsmModule) {
  return {std::move(module), std::move(enc), std::move(mac), std::move(dek)};
}

// The PIN is looked up when a token asks for it, not when the source is made, so the source can be
// set once and serve tokens added afterwards.
PinSource pins_of_the_run_folder() {
  return [](std::string_view token) { return test_token::SoftHsm::process().pin(token); };
}

// The line token with the vectors' keys, an extractable one and two of one label; made once
// per process, and the process's token access reading PINs from the run folder.
std::expected<void, std::string> prepare_tokens() {
  // A function-local static is initialised once, even with several threads calling. A failure is
  // kept like a success: every later caller gets the same error, and no half-made token is added a
  // second time.
  static const std::expected<void, std::string> ready = []() -> std::expected<void, std::string> {
    auto& store = test_token::SoftHsm::process();
    // The odd entries each feed one test. The third field of loose-mac makes it extractable, and
    // the fourth of sign-only-enc takes away its right to encrypt. The twins share a value as well
    // as a label, so finding two is an error even when either would do.
    const std::vector<test_token::TestKey> line = {
        {"trace-enc", bytes(trace::kEnc)},     {"trace-mac", bytes(trace::kMac)},
        {"l3-enc", bytes(level03::kEnc)},      {"l3-mac", bytes(level03::kMac)},
        {"dek", bytes(kDek)},                  {"loose-mac", bytes(trace::kMac), true},
        {"twin", bytes(kSpareKey)},            {"twin", bytes(kSpareKey)},
        {"sign-only-enc", bytes(trace::kEnc), false, false},
    };
    if (auto made = store.add_token(kLine, line); !made) return made;
    const std::vector<test_token::TestKey> spare = {{"enc", bytes(kSpareKey)}, {"mac", bytes(kSpareKey)},
                                                    {"dek", bytes(kSpareKey)}};
    if (auto made = store.add_token(kSpare, spare); !made) return made;
    // Any test that opens keys through TokenAccess::process() has to call prepare_tokens first,
    // because this is where that shared instance learns how to get a PIN.
    TokenAccess::process().set_pin_source(pins_of_the_run_folder());
    return {};
  }();
  return ready;
}

// One back end, as the parameter of the table's tests names it.
class KeySets : public ::testing::TestWithParam<std::string> {
 protected:
  // The memory variant returns before any token is touched, so it still runs on a machine without
  // SoftHSM, where the token variant is skipped.
  void SetUp() override {
    if (GetParam() != "token") return;
    if (!test_token::softhsm_installed()) GTEST_SKIP() << test_token::kNotInstalled;
    const auto ready = prepare_tokens();
    ASSERT_TRUE(ready.has_value()) << ready.error();
  }

  // The key set holding these keys (labels in the line token, values in memory).
  std::unique_ptr<StaticKeySet> keys(const char* enc_label, std::string_view enc, const char* mac_label,
                                     std::string_view mac) {
    // Each back end uses half of the arguments: memory takes the hex values and ignores the
    // labels, the token takes the labels and ignores the values. The caller must therefore pass a
    // label whose stored key has that same value, or the two variants would test different keys.
    if (GetParam() == "memory") {
      return std::make_unique<MemoryKeySet>(SecretBytes(bytes(enc)), SecretBytes(bytes(mac)), SecretBytes(bytes(kDek)));
    }
    auto opened = TokenAccess::process().open(refs(key(enc_label), key(mac_label)));
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
    // A failed opening has been reported by the EXPECT above, but that does not stop the test, so
    // callers must check for null before they use the set.
    return opened ? std::move(*opened) : nullptr;
  }
};

// One published session, with what is needed to replay it: static keys, the state before
// authentication and the commands expected on the wire. The string views and the span own nothing
// and point at the vector constants.
struct Vector {
  const char* name;
  const char* enc_label;
  std::string_view enc;
  const char* mac_label;
  std::string_view mac;
  // What authenticate starts from: the host challenge and the card's answer to INITIALIZE UPDATE.
  PendingChannel pending;
  std::uint8_t level;
  std::string_view external_authenticate;
  std::span<const scp03_vectors::WrappedCommand> wrapped;
  std::optional<std::array<std::string_view, 3>> session_keys;  // S-ENC, S-MAC, S-RMAC when published
};

std::vector<Vector> vectors() {
  // This vector gives the challenges and the cryptogram as separate values, so the pending state
  // is filled by hand and the other response fields keep their defaults. The card trace below goes
  // through parse_initialize_update, whose value() throws if the recorded response does not parse.
  PendingChannel l3;
  l3.host_challenge = eight(level03::kHostChallenge);
  l3.response.card_challenge = eight(level03::kCardChallenge);
  l3.response.card_cryptogram = eight(level03::kCardCryptogram);
  return {
      {"published card trace", "trace-enc", trace::kEnc, "trace-mac", trace::kMac,
       PendingChannel{eight(trace::kHostChallenge), parse_initialize_update(bytes(trace::kInitializeUpdateResponse)).value()},
       trace::kSecurityLevel, trace::kExternalAuthenticate, trace::kWrapped,
       std::array{trace::kSessionEnc, trace::kSessionMac, trace::kSessionRmac}},
      {"level 03 session", "l3-enc", level03::kEnc, "l3-mac", level03::kMac, l3, level03::kSecurityLevel,
       level03::kExternalAuthenticate, level03::kWrapped, std::nullopt},
  };
}

TEST_P(KeySets, ThePublishedVectorsPass) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.name);
    const auto set = keys(v.enc_label, v.enc, v.mac_label, v.mac);
    ASSERT_NE(set, nullptr);
    if (v.session_keys) {
      const auto derived = set->session_keys(v.pending.host_challenge, v.pending.response.card_challenge);
      ASSERT_TRUE(derived.has_value()) << derived.error().text();
      EXPECT_EQ(hex::encode(derived->s_enc.view()), (*v.session_keys)[0]);
      EXPECT_EQ(hex::encode(derived->s_mac.view()), (*v.session_keys)[1]);
      EXPECT_EQ(hex::encode(derived->s_rmac.view()), (*v.session_keys)[2]);
    }
    std::vector<std::string> sent;
    const transport::Exchange card = [&](const transport::CommandApdu& c)
        -> std::expected<transport::ResponseApdu, transport::TransportError> {
      sent.push_back(encoded(c));
      return transport::ResponseApdu{{}, transport::classify(0x90, 0x00)};
    };
    auto channel = authenticate(card, v.pending, *set, v.level);
    ASSERT_TRUE(channel.has_value()) << channel.error().text();
    // Comparing the whole list also proves that exactly one command was sent.
    EXPECT_EQ(sent, std::vector<std::string>{std::string(v.external_authenticate)});
    // SCP03 chains the MAC of each command into the next, so the commands have to be wrapped in
    // their listed order on this one channel. One wrong wrap would make the following ones differ
    // as well.
    for (const auto& [plain, wrapped] : v.wrapped) {
      const auto result = channel->wrap(command(plain));
      ASSERT_TRUE(result.has_value()) << plain;
      EXPECT_EQ(encoded(*result), wrapped) << plain;
    }
  }
}

TEST_P(KeySets, AWrongCardCryptogramIsRefusedBeforeAnythingIsSent) {
  Vector v = vectors()[0];
  // One flipped bit in the last byte is the smallest possible error, and it shows that the
  // comparison reaches the end of the cryptogram.
  v.pending.response.card_cryptogram.back() ^= 0x01;
  const auto set = keys(v.enc_label, v.enc, v.mac_label, v.mac);
  ASSERT_NE(set, nullptr);
  std::size_t sent = 0;
  const transport::Exchange card = [&](const transport::CommandApdu&)
      -> std::expected<transport::ResponseApdu, transport::TransportError> {
    ++sent;
    return transport::ResponseApdu{{}, transport::classify(0x90, 0x00)};
  };
  const auto channel = authenticate(card, v.pending, *set, v.level);
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error().text(), "scp03: card cryptogram verification failed");
  // The host must check the card before it answers. A count above zero would mean the host
  // cryptogram had gone out to a card that had not proved it holds the keys.
  EXPECT_EQ(sent, 0u);
}

// The DEK's encryption as the payload uses it: AES-128-CBC with a zero IV, OpenSSL's as the
// reference; input that is not whole blocks is refused with the same text by both.
TEST_P(KeySets, DekEncryptionIsAesCbcWithAZeroIv) {
  const auto set = keys("trace-enc", trace::kEnc, "trace-mac", trace::kMac);
  ASSERT_NE(set, nullptr);
  // 48 bytes are three blocks, so chaining from one block to the next is covered as well as the
  // IV.
  Bytes blocks(48);
  // The bytes run 1, 8, 15 and so on, and wrap at i = 37, where 260 becomes 4. No value repeats
  // within the 48, so swapped or repeated blocks would change the result.
  for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const auto expected = aes_cbc_encrypt(bytes(kDek), Block{}, blocks);
  ASSERT_TRUE(expected.has_value());
  const auto encrypted = set->encrypt_with_dek(blocks);
  ASSERT_TRUE(encrypted.has_value()) << encrypted.error();
  EXPECT_EQ(hex::encode(encrypted->view()), hex::encode(*expected));
  // 20 bytes are one block and 4 bytes over. The token must neither pad them nor encrypt only the
  // first block.
  const auto ragged = set->encrypt_with_dek(ByteView(blocks).first(20));
  ASSERT_FALSE(ragged.has_value());
  EXPECT_EQ(ragged.error(), "AES-CBC input is not whole blocks");
}

// OpenSSL's AES-128-ECB over 16 bytes of 0x01, apart from the code under test.
std::string openssl_check_value(std::string_view key_hex) {
  const Bytes key = bytes(key_hex);
  const Bytes ones(16, 0x01);
  // Larger than the 16 bytes expected, because EVP_EncryptUpdate may write up to nearly a block
  // more than its input, depending on what the context holds.
  Bytes out(32);
  int written = 0;
  int final_written = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  // With padding left on, the final call would add a whole block and the total would be 32 instead
  // of 16. The setting belongs after the init call that sets up the context.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &written, ones.data(), 16), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + written, &final_written), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(written + final_written, 16);
  // The check value is the first 3 of the 16 bytes, as six upper-case hex digits. Case matters,
  // since the tests compare it as text.
  return hex::encode_upper(ByteView(out).first(3));
}

// Each back end names the published test keys by OpenSSL's check values, computed once when
// the set is made or opened.
TEST_P(KeySets, CheckValuesAreThoseOfTheKeysHeld) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.name);
    const auto set = keys(v.enc_label, v.enc, v.mac_label, v.mac);
    ASSERT_NE(set, nullptr);
    const KeyCheckValues& kcv = set->identity().check_values;
    EXPECT_EQ(kcv.enc, openssl_check_value(v.enc));
    EXPECT_EQ(kcv.mac, openssl_check_value(v.mac));
    EXPECT_EQ(kcv.dek, openssl_check_value(kDek));
    // Guards the vectors themselves: were the two keys alike, a set that mixed up K-ENC and K-MAC
    // would still pass the lines above.
    EXPECT_NE(kcv.enc, kcv.mac);
    EXPECT_EQ(set->identity().label, "") << "a set gets its label from whoever names it";
  }
}

// The parameter doubles as the test name's suffix, which gtest allows only letters, digits and
// underscores, so a new back end needs a plain name. It also needs its own branch in SetUp and
// keys(), where whatever is not memory is opened as a token.
INSTANTIATE_TEST_SUITE_P(Backends, KeySets, ::testing::Values("memory", "token"),
                         [](const auto& backend) { return backend.param; });

class TokenKeys : public ::testing::Test {
 protected:
  // Unlike the table's fixture, everything here needs a token, so without SoftHSM each test of
  // this class and of those derived from it is skipped.
  void SetUp() override {
    if (!test_token::softhsm_installed()) GTEST_SKIP() << test_token::kNotInstalled;
    const auto ready = prepare_tokens();
    ASSERT_TRUE(ready.has_value()) << ready.error();
  }
};

// Session keys for any pair of challenges are those the memory back end derives.
TEST_F(TokenKeys, AgreeWithMemoryKeysForAnyChallenges) {
  // The seed is fixed and the output of mt19937 is laid down by the C++ standard, so a failing
  // round comes back with the same challenges on the next run.
  const unsigned seed = 20260301;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  const MemoryKeySet memory(SecretBytes(bytes(trace::kEnc)), SecretBytes(bytes(trace::kMac)), SecretBytes(bytes(kDek)));
  // Opened once and used for all 16 rounds, so the test also covers repeated derivations on one
  // key set.
  auto token = TokenAccess::process().open(refs(key("trace-enc"), key("trace-mac")));
  ASSERT_TRUE(token.has_value()) << token.error().text();
  for (int round = 0; round < 16; ++round) {
    Challenge host{};
    Challenge card{};
    for (auto& b : host) b = static_cast<std::uint8_t>(random());
    for (auto& b : card) b = static_cast<std::uint8_t>(random());
    const auto expected = memory.session_keys(host, card);
    const auto derived = (*token)->session_keys(host, card);
    ASSERT_TRUE(derived.has_value()) << derived.error().text();
    EXPECT_EQ(hex::encode(derived->s_enc.view()), hex::encode(expected->s_enc.view()));
    EXPECT_EQ(hex::encode(derived->s_mac.view()), hex::encode(expected->s_mac.view()));
    EXPECT_EQ(hex::encode(derived->s_rmac.view()), hex::encode(expected->s_rmac.view()));
  }
}

// Each fault stops the opening with its text; none of them gives a key set.
TEST_F(TokenKeys, FaultsAreClearErrors) {
  const PinSource wrong_pin = [](std::string_view) -> std::expected<SecretBytes, std::string> {
    return SecretBytes(bytes("30303030"));  // "0000"
  };
  // The source's own text ends up after the token's name in the error, so what it returns should
  // tell the operator what to do.
  const PinSource no_pin = [](std::string_view) -> std::expected<SecretBytes, std::string> {
    return std::unexpected(std::string("set VX_TOKEN_PIN"));
  };
  struct Case {
    const char* name;
    TokenKeyRefs refs;
    PinSource pins;
    std::string error;
  };
  // The PIN faults use the spare token because PKCS#11 shares a login among all of a process's
  // sessions on a token: on the line token, already logged in by other tests, a wrong PIN might
  // never be tried. The text for the missing module ends in the dynamic loader's own message, in
  // glibc's wording, so that row depends on the platform.
  const std::vector<Case> cases = {
      {"wrong PIN", refs(key("enc", kSpare), key("mac", kSpare), key("dek", kSpare)), wrong_pin,
       "wrong PIN for token vx-spare"},
      {"no PIN", refs(key("enc", kSpare), key("mac", kSpare), key("dek", kSpare)), no_pin,
       "no PIN for token vx-spare: set VX_TOKEN_PIN"},
      {"token absent", refs(key("enc", "vx-missing"), key("mac", "vx-missing"), key("dek", "vx-missing")),
       pins_of_the_run_folder(), "token vx-missing is not present"},
      {"key not found", refs(key("trace-enc"), key("a73c-nope")), pins_of_the_run_folder(),
       "token key a73c-nope not found"},
      {"key extractable", refs(key("trace-enc"), key("loose-mac")), pins_of_the_run_folder(),
       "token key loose-mac is extractable"},
      {"two keys of one label", refs(key("twin"), key("trace-mac")), pins_of_the_run_folder(),
       "token key twin names more than one key"},
      {"keys in two tokens", refs(key("trace-enc"), key("mac", kSpare)), pins_of_the_run_folder(),
       "token vx-line: the three keys must be in one token"},
      {"module missing", refs(key("trace-enc"), key("trace-mac"), key("dek"), "/nonexistent/libnone-pkcs11.so"),
       pins_of_the_run_folder(),
       "PKCS#11 module /nonexistent/libnone-pkcs11.so cannot be loaded: /nonexistent/libnone-pkcs11.so: cannot "
       "open shared object file: No such file or directory"},
      {"module not a path", refs(key("trace-enc"), key("trace-mac"), key("dek"), "libsofthsm2.so"),
       pins_of_the_run_folder(), "PKCS#11 module libsofthsm2.so cannot be loaded: not an absolute file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new TokenAccess for each case, since the PIN source differs from row to row and the shared
    // instance must keep the working one.
    TokenAccess access(c.pins);
    const auto opened = access.open(c.refs);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), c.error);
  }
}

// A key that may only sign cannot encrypt the check block in the token: its check value is
// recorded as unknown, the other keys' still computed.
TEST_F(TokenKeys, AKeyThatMayOnlySignHasAnUnknownCheckValue) {
  // The missing right to encrypt is no reason to refuse the set: deriving session keys only needs
  // the key to sign.
  auto set = TokenAccess::process().open(refs(key("sign-only-enc"), key("trace-mac")));
  ASSERT_TRUE(set.has_value()) << set.error().text();
  const KeyCheckValues& kcv = (*set)->identity().check_values;
  EXPECT_EQ(kcv.enc, kCheckValueUnknown);
  EXPECT_EQ(kcv.mac, openssl_check_value(trace::kMac));
  EXPECT_EQ(kcv.dek, openssl_check_value(kDek));
}

// Every thread opens a session of its own; they derive at the same time and agree.
TEST_F(TokenKeys, EachThreadHasASessionOfItsOwn) {
  constexpr int kThreads = 4;
  // One slot for each thread, which writes to no other, so no lock is needed. The threads record
  // text instead of asserting, because a fatal assertion would leave only the thread's own
  // function and not stop the test.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  const Challenge host = eight(trace::kHostChallenge);
  const Challenge card = eight(trace::kCardChallenge);
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      auto set = TokenAccess::process().open(refs(key("trace-enc"), key("trace-mac")));
      if (!set) {
        failures[t] = set.error().text();
        return;
      }
      // Ends at the first failure, so the message kept is that of the round that went wrong.
      for (int round = 0; round < 20 && failures[t].empty(); ++round) {
        const auto derived = (*set)->session_keys(host, card);
        if (!derived) failures[t] = derived.error().text();
        else if (hex::encode(derived->s_mac.view()) != trace::kSessionMac) failures[t] = "wrong S-MAC";
      }
    });
  }
  // All threads must be joined before `failures` is read; a thread still joinable when its object
  // is destroyed would end the program.
  for (auto& thread : threads) thread.join();
  // Four empty strings mean success, and a mismatch prints which thread failed and why.
  EXPECT_EQ(failures, std::vector<std::string>(kThreads));
}

// A key ceremony's keys written into an empty token: the station opens them as it opens keys
// a line loaded otherwise, and computes with them what the memory back end computes.
class TokenKeyImports : public TokenKeys {
 protected:
  static constexpr const char* kCeremony = "vx-ceremony";
  void SetUp() override {
    TokenKeys::SetUp();
    // GTEST_SKIP and ASSERT return only from the function they stand in, so the base SetUp can
    // have given up while this one goes on. Without this check a token would be added where
    // SoftHSM is not installed.
    if (IsSkipped() || HasFatalFailure()) return;
    const auto made = test_token::SoftHsm::process().add_token(kCeremony, {});
    ASSERT_TRUE(made.has_value()) << made.error();
  }
  // No object is set: the URI says where to write, and each label comes with its key in the import
  // list.
  static Pkcs11Uri token() {
    Pkcs11Uri uri;
    uri.token = kCeremony;
    return uri;
  }
  // Writes a ceremony's three keys under one prefix and returns their check values in the order of
  // the list. The list holds pointers to the secrets, so these must outlive the call. Each test
  // has its own prefixes, which keeps its keys apart from another's in the same token.
  static std::expected<std::vector<std::string>, TokenError> import(const std::string& prefix, const SecretBytes& enc,
                                                                    const SecretBytes& mac, const SecretBytes& dek) {
    // K-ENC and K-MAC are only used to derive by CMAC, which is a signing operation for the token;
    // the DEK only encrypts. Opening checks these rights, so a wrong use here makes the keys
    // unusable later.
    const std::vector<TokenKeyImport> keys = {
        {prefix + "-enc", &enc, KeyUse::Sign}, {prefix + "-mac", &mac, KeyUse::Sign}, {prefix + "-dek", &dek, KeyUse::Encrypt}};
    return TokenAccess::process().import_aes_keys(test_token::kSoftHsmModule, token(), keys);
  }
  // All three keys are named explicitly, since the default DEK of refs() lives in the line token.
  static TokenKeyRefs imported(const std::string& prefix) {
    return refs(key(prefix + "-enc", kCeremony), key(prefix + "-mac", kCeremony), key(prefix + "-dek", kCeremony));
  }
};

TEST_F(TokenKeyImports, ImportedKeysOpenAndComputeAsTheirValuesInMemory) {
  const SecretBytes enc(bytes(trace::kEnc));
  const SecretBytes mac(bytes(trace::kMac));
  const SecretBytes dek(bytes(kDek));
  const auto written = import("agree", enc, mac, dek);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  // The DEK may encrypt, so the token computes its check value; K-ENC and K-MAC may only sign.
  EXPECT_EQ(*written, (std::vector<std::string>{"unknown", "unknown", openssl_check_value(kDek)}));

  auto set = TokenAccess::process().open(imported("agree"));
  ASSERT_TRUE(set.has_value()) << set.error().text();
  const MemoryKeySet memory(enc.clone(), mac.clone(), dek.clone());
  const Challenge host = eight(trace::kHostChallenge);
  const Challenge card = eight(trace::kCardChallenge);
  const auto derived = (*set)->session_keys(host, card);
  ASSERT_TRUE(derived.has_value()) << derived.error().text();
  EXPECT_EQ(hex::encode(derived->s_enc.view()), trace::kSessionEnc);
  EXPECT_EQ(hex::encode(derived->s_mac.view()), trace::kSessionMac);
  EXPECT_EQ(hex::encode(derived->s_rmac.view()), trace::kSessionRmac);
  // Two equal blocks: CBC must still turn them into different ciphertext, which a token working in
  // ECB mode would not.
  const Bytes blocks(32, 0x5A);
  const auto in_token = (*set)->encrypt_with_dek(blocks);
  const auto in_memory = memory.encrypt_with_dek(blocks);
  ASSERT_TRUE(in_token && in_memory);
  EXPECT_EQ(hex::encode(in_token->view()), hex::encode(in_memory->view()));
  EXPECT_EQ((*set)->identity().check_values.dek, openssl_check_value(kDek));

  // Each key may do its own work alone.
  const auto dek_to_sign = TokenAccess::process().open(
      refs(key("agree-dek", kCeremony), key("agree-mac", kCeremony), key("agree-dek", kCeremony)));
  // The DEK stands in the place of K-ENC here, and the opening itself refuses it, so the mistake
  // does not wait for the first card to show.
  ASSERT_FALSE(dek_to_sign.has_value());
  EXPECT_EQ(dek_to_sign.error().text(), "token key agree-dek may not sign");
  const auto mac_to_encrypt = TokenAccess::process().open(
      refs(key("agree-enc", kCeremony), key("agree-mac", kCeremony), key("agree-mac", kCeremony)));
  // The opposite mistake, K-MAC in the place of the DEK. This also shows that the import really
  // left the encrypt right off that key.
  ASSERT_FALSE(mac_to_encrypt.has_value());
  EXPECT_EQ(mac_to_encrypt.error().text(), "token key agree-mac may not encrypt");
}

// A label the token holds already stops the whole ceremony before anything is written, and a
// key of another length is never written.
TEST_F(TokenKeyImports, NothingIsWrittenWhenOneKeyCannotBe) {
  // This local hides the key() helper for the rest of the test, so references to keys are built
  // through imported().
  const SecretBytes key(bytes(kSpareKey));
  // Sets up the clash for the first case. The same value under three labels is accepted, so only a
  // repeated label can cause the refusal there.
  ASSERT_TRUE(import("taken", key, key, key).has_value());
  struct Case {
    const char* name;
    std::vector<TokenKeyImport> keys;
    std::string error;
  };
  const SecretBytes short_key(bytes("00112233"));
  // The faulty key stands second in each list, with a good one before it. An import that wrote key
  // by key and stopped at the fault would leave fresh-enc behind.
  const std::vector<Case> cases = {
      {"a label taken",
       {{"fresh-enc", &key, KeyUse::Sign}, {"taken-mac", &key, KeyUse::Sign}, {"fresh-dek", &key, KeyUse::Encrypt}},
       "token key taken-mac exists already"},
      {"a short key",
       {{"fresh-enc", &key, KeyUse::Sign}, {"fresh-mac", &short_key, KeyUse::Sign}, {"fresh-dek", &key, KeyUse::Encrypt}},
       "token key fresh-mac is not a 16-byte AES key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = TokenAccess::process().import_aes_keys(test_token::kSoftHsmModule, token(), c.keys);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), c.error);
    const auto fresh = TokenAccess::process().open(imported("fresh"));
    ASSERT_FALSE(fresh.has_value());
    // The text tells a clean refusal from a partial write: had fresh-enc been written, the opening
    // would have got past it and complained about a later key.
    EXPECT_EQ(fresh.error().text(), "token key fresh-enc not found");
  }
  // The keys that were there are as they were.
  auto kept = TokenAccess::process().open(imported("taken"));
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  // Only the DEK can be compared this way, as the token cannot compute check values for the two
  // keys that may only sign.
  EXPECT_EQ((*kept)->identity().check_values.dek, openssl_check_value(kSpareKey));
}

}  // namespace
}  // namespace vx::scp03

namespace vx::scp03 {
namespace {

// Reading the PIN uses it up: the first call returns it and removes the variable, the second fails
// as if it had never been set. A caller must therefore keep the first result for as long as it
// needs the PIN.
TEST(TokenPin, ComesFromTheEnvironmentOnceAndLeavesIt) {
  ::setenv(kTokenPinVariable, "4921", 1);
  const auto pin = token_pin_from_environment();
  ASSERT_TRUE(pin.has_value()) << pin.error();
  EXPECT_EQ(std::string(pin->view().begin(), pin->view().end()), "4921");
  EXPECT_EQ(std::getenv(kTokenPinVariable), nullptr) << "wiped from the environment once read";
  const auto again = token_pin_from_environment();
  ASSERT_FALSE(again.has_value());
  // The same text that the no-PIN source in the fault table returns, so the two should change
  // together.
  EXPECT_EQ(again.error(), "set VX_TOKEN_PIN");
}

}  // namespace
}  // namespace vx::scp03
