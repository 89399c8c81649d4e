// Host cost of the secure channel: its second step (derivation of three session keys, the
// card and host cryptograms, the EXTERNAL AUTHENTICATE MAC) with the static keys and with
// session keys handed over, and wrapping a 245-byte command. Then what one fob costs with the
// static keys in memory and in a SoftHSM2 token (made in a run folder of the benchmark's own):
// opening the key set as a flow does for each fob, the second step, and the encryption of the
// 48-byte private-key DGI under K-DEK.
#include <benchmark/benchmark.h>

#include "vx/base/hex.hpp"
#include "vx/scp03/channel.hpp"
#include "vx/scp03/key_set.hpp"
#include "vx/scp03/token_keys.hpp"
#include "vx/test_token/softhsm.hpp"
#include "vx/testing/scp03_vectors.hpp"

namespace {

using namespace vx;
using namespace vx::scp03;
namespace trace = ::scp03_vectors::real_card;

const Bytes kEnc = *hex::decode(trace::kEnc);
const Bytes kMac = *hex::decode(trace::kMac);

PendingChannel trace_pending() {
  PendingChannel pending;
  const Bytes host = *hex::decode(trace::kHostChallenge);
  std::copy(host.begin(), host.end(), pending.host_challenge.begin());
  pending.response = parse_initialize_update(*hex::decode(trace::kInitializeUpdateResponse)).value();
  return pending;
}

// A card that accepts EXTERNAL AUTHENTICATE.
const transport::Exchange kAccepting = [](const transport::CommandApdu&)
    -> std::expected<transport::ResponseApdu, transport::TransportError> {
  return transport::ResponseApdu{{}, transport::classify(0x90, 0x00)};
};

void BM_AuthenticateStaticKeys(benchmark::State& state) {
  const PendingChannel pending = trace_pending();
  for (auto _ : state) {
    auto channel = authenticate(kAccepting, pending, kEnc, kMac, kLevelCMac);
    benchmark::DoNotOptimize(channel);
  }
}
BENCHMARK(BM_AuthenticateStaticKeys);

void BM_AuthenticateSessionKeys(benchmark::State& state) {
  const PendingChannel pending = trace_pending();
  const Bytes s_enc = *hex::decode(trace::kSessionEnc);
  const Bytes s_mac = *hex::decode(trace::kSessionMac);
  const Bytes s_rmac = *hex::decode(trace::kSessionRmac);
  for (auto _ : state) {
    auto channel =
        authenticate(kAccepting, pending, SessionKeys{SecretBytes(s_enc), SecretBytes(s_mac), SecretBytes(s_rmac)},
                     kLevelCMac);
    benchmark::DoNotOptimize(channel);
  }
}
BENCHMARK(BM_AuthenticateSessionKeys);

void BM_Wrap245(benchmark::State& state) {
  const std::uint8_t level = static_cast<std::uint8_t>(state.range(0));
  auto channel = authenticate(kAccepting, trace_pending(), kEnc, kMac, level).value();
  // 245 bytes fit a MACed command; with encryption the padded data must stay within 247.
  const std::size_t length = (level & kLevelCDecryption) != 0 ? 239 : 245;
  const transport::CommandApdu command{0x80, 0xE2, 0x00, 0x00, Bytes(length, 0x5A), std::nullopt};
  for (auto _ : state) {
    auto wrapped = channel.wrap(command);
    benchmark::DoNotOptimize(wrapped);
  }
}
BENCHMARK(BM_Wrap245)->Arg(kLevelCMac)->Arg(kLevelCMac | kLevelCDecryption);

const Bytes kDek = *hex::decode("606162636465666768696a6b6c6d6e6f");

// The trace's keys in a token of the benchmark's own; the error when there is none.
std::optional<std::string> token_problem() {
  static const std::optional<std::string> problem = []() -> std::optional<std::string> {
    if (!vx::test_token::softhsm_installed()) return std::string(vx::test_token::kNotInstalled);
    const std::vector<vx::test_token::TestKey> keys = {{"enc", kEnc}, {"mac", kMac}, {"dek", kDek}};
    if (auto made = vx::test_token::SoftHsm::process().add_token("vx-bench", keys); !made) return made.error();
    TokenAccess::process().set_pin_source(
        [](std::string_view token) { return vx::test_token::SoftHsm::process().pin(token); });
    return std::nullopt;
  }();
  return problem;
}

TokenKeyRefs token_refs() {
  const auto uri = [](const char* object) { return parse_pkcs11_uri(std::string("pkcs11:token=vx-bench;object=") + object).value(); };
  return {vx::test_token::kSoftHsmModule, uri("enc"), uri("mac"), uri("dek")};
}

// The key set of one fob, as a flow opens it: a copy of the keys, or a token session.
std::unique_ptr<StaticKeySet> open_keys(bool in_token) {
  if (!in_token) return std::make_unique<MemoryKeySet>(SecretBytes(kEnc), SecretBytes(kMac), SecretBytes(kDek));
  auto opened = TokenAccess::process().open(token_refs());
  return opened ? std::move(*opened) : nullptr;
}

bool token_ready(benchmark::State& state, bool in_token) {
  if (!in_token) return true;
  if (const auto problem = token_problem()) {
    state.SkipWithError(problem->c_str());
    return false;
  }
  return true;
}

// One fob's channel: open the key set, derive, check the card cryptogram, EXTERNAL AUTHENTICATE.
void BM_OpenChannelPerFob(benchmark::State& state) {
  const bool in_token = state.range(0) != 0;
  if (!token_ready(state, in_token)) return;
  const PendingChannel pending = trace_pending();
  for (auto _ : state) {
    auto keys = open_keys(in_token);
    if (!keys) return state.SkipWithError("the key set did not open");
    auto channel = authenticate(kAccepting, pending, *keys, kLevelCMac);
    if (!channel) return state.SkipWithError("the channel did not open");
    benchmark::DoNotOptimize(channel);
  }
  state.SetLabel(in_token ? "token" : "memory");
}
BENCHMARK(BM_OpenChannelPerFob)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The second step alone, on a key set already open.
void BM_AuthenticateOpenKeySet(benchmark::State& state) {
  const bool in_token = state.range(0) != 0;
  if (!token_ready(state, in_token)) return;
  const PendingChannel pending = trace_pending();
  const auto keys = open_keys(in_token);
  if (!keys) return state.SkipWithError("the key set did not open");
  for (auto _ : state) {
    auto channel = authenticate(kAccepting, pending, *keys, kLevelCMac);
    benchmark::DoNotOptimize(channel);
  }
  state.SetLabel(in_token ? "token" : "memory");
}
BENCHMARK(BM_AuthenticateOpenKeySet)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The private-key DGI's value (a 32-byte scalar, padded to 48) under K-DEK.
void BM_EncryptPrivateKeyUnderDek(benchmark::State& state) {
  const bool in_token = state.range(0) != 0;
  if (!token_ready(state, in_token)) return;
  const auto keys = open_keys(in_token);
  if (!keys) return state.SkipWithError("the key set did not open");
  const Bytes padded(48, 0x5A);
  for (auto _ : state) {
    auto encrypted = keys->encrypt_with_dek(padded);
    benchmark::DoNotOptimize(encrypted);
  }
  state.SetLabel(in_token ? "token" : "memory");
}
BENCHMARK(BM_EncryptPrivateKeyUnderDek)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
