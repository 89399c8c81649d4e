// Host cost of the secure channel: opening one (derivation of three session keys and two
// cryptograms, the EXTERNAL AUTHENTICATE MAC) and wrapping a 245-byte command.
#include <benchmark/benchmark.h>

#include "vx/base/hex.hpp"
#include "vx/scp03/channel.hpp"

namespace {

using namespace vx;
using namespace vx::scp03;

const Bytes kEnc = *hex::decode("000102030405060708090a0b0c0d0e0f");
const Bytes kMac = *hex::decode("101112131415161718191a1b1c1d1e1f");
const Challenge kHost{0xb1, 0x3e, 0x5f, 0x93, 0x8f, 0xc1, 0x08, 0xc4};
const Challenge kCard{0x3e, 0xb5, 0x10, 0x47, 0x49, 0x5b, 0x24, 0x9f};
const Cryptogram kCardCryptogram{0x66, 0xc4, 0x84, 0xc1, 0xd2, 0xef, 0x19, 0x48};

void BM_OpenChannel(benchmark::State& state) {
  for (auto _ : state) {
    SecureChannel channel;
    auto external_authenticate = channel.begin_session(kEnc, kMac, kHost, kCard, kCardCryptogram, kLevelCMac);
    auto wrapped = channel.wrap_first(external_authenticate.value());
    benchmark::DoNotOptimize(wrapped);
  }
}
BENCHMARK(BM_OpenChannel);

void BM_Wrap245(benchmark::State& state) {
  const std::uint8_t level = static_cast<std::uint8_t>(state.range(0));
  SecureChannel channel;
  (void)channel.begin_session(kEnc, kMac, kHost, kCard, kCardCryptogram, level);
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
