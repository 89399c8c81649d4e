// Host cost of the secure channel: its second step (derivation of three session keys, the
// card and host cryptograms, the EXTERNAL AUTHENTICATE MAC) with the static keys and with
// session keys handed over, and wrapping a 245-byte command.
#include <benchmark/benchmark.h>

#include "vx/base/hex.hpp"
#include "vx/scp03/channel.hpp"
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

}  // namespace

BENCHMARK_MAIN();
