// Host cost of one key server container, from the bytes received to the provisioning input:
// parse, signature check (RSA-2048 and RSA-4096 signing keys), payload decryption, field
// parsing, session keys and the private key check. Also the once-per-connection seed
// derivation.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>

#include "../tests/server_container.hpp"
#include "../tests/test_support.hpp"
#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/base/base64.hpp"
#include "vx/ulvo/container.hpp"
#include "vx/ulvo/container_key.hpp"
#include "vx/ulvo/payload.hpp"
#include "vx/ulvo/signature.hpp"
#include "vx/ulvo/ulvo_input.hpp"

namespace {

using namespace vx;
using namespace vx::ulvo;

// The parts belong together: wire holds a payload encrypted under key and signed with the private
// half of public_pem, and dek is the value its fields were made with.
struct Fixture {
  std::string public_pem;
  Bytes wire;
  ContainerKey key;
  Bytes dek;
};

// The base64 covers the hex text, not the raw bytes: 16 random bytes become 32 hex digits, and
// those are encoded.
std::string seed_text(std::mt19937& rng) {
  return vx::base64_encode(test::ascii(hex::encode(test::random_bytes(rng, 16))));
}

// One signed container per key size, made once.
const Fixture& fixture(int bits) {
  // The library may call a benchmark function several times to settle its iteration count; keeping
  // the fixture avoids a new RSA key each time.
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& slot = made[bits];
  if (slot) return *slot;
  // Seeded with the key size, so the drawn values repeat from run to run. The order of the draws
  // below is part of that. The RSA key does not come from this generator.
  std::mt19937 rng(static_cast<unsigned>(bits));
  auto fx = std::make_unique<Fixture>();
  const Bytes prefix = test::random_bytes(rng, 16);
  fx->key = std::move(*derive_container_key(seed_text(rng), prefix));
  fx->dek = test::random_bytes(rng, 16);
  const std::vector<Bytes> fields = test::fob_fields(rng, fx->dek);
  const Bytes plain = test::payload_bytes(fields);
  auto signer = test::generate_rsa(bits);
  test::ContainerParts parts;
  parts.encrypted_payload = test::aes_cbc_encrypt_zero_iv(fx->key.bytes.view(), plain);
  fx->wire = test::build_container(signer.get(), parts);
  fx->public_pem = test::public_key_pem(signer.get());
  // Stored only when complete, so an exception on the way leaves the slot empty and the next call
  // starts again.
  slot = std::move(fx);
  return *slot;
}

// Turns logging off, so that the timings leave out the cost of writing log lines.
void quiet() { log::install(log::PipelineOptions{*log::Filter::parse("off"), nullptr, false, {}}); }

void BM_ContainerToInput(benchmark::State& state) {
  quiet();
  const Fixture& fx = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto container = parse_container(fx.wire);
    auto verified = verify_container_signature(*container, fx.public_pem);
    auto plain = decrypt_payload(container->payload, fx.key);
    auto payload = parse_payload(plain->view());
    auto keys = session_keys_from_payload(payload->fields);
    // The session keys are moved into the input, so each round has to derive them anew.
    auto input = build_ulvo_input(payload->fields, std::move(*keys), SecretBytes(fx.dek));
    // Marks the run as failed, so a rejected container does not pass for a valid timing.
    if (!verified || !input) state.SkipWithError("container rejected");
    benchmark::DoNotOptimize(input);
  }
}
// The argument is the RSA key size in bits, which state.range(0) hands to fixture().
BENCHMARK(BM_ContainerToInput)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_SignatureCheck(benchmark::State& state) {
  quiet();
  const Fixture& fx = fixture(static_cast<int>(state.range(0)));
  // Parsed once outside the loop, so only the signature check is timed.
  const auto container = parse_container(fx.wire);
  for (auto _ : state) {
    auto verified = verify_container_signature(*container, fx.public_pem);
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_SignatureCheck)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

// The same path as BM_ContainerToInput without the signature check. The RSA size matters only to
// that check, so one fixture is enough.
void BM_ParseDecryptUnwrap(benchmark::State& state) {
  quiet();
  const Fixture& fx = fixture(2048);
  for (auto _ : state) {
    auto container = parse_container(fx.wire);
    auto plain = decrypt_payload(container->payload, fx.key);
    auto payload = parse_payload(plain->view());
    auto keys = session_keys_from_payload(payload->fields);
    auto input = build_ulvo_input(payload->fields, std::move(*keys), SecretBytes(fx.dek));
    benchmark::DoNotOptimize(input);
  }
}
BENCHMARK(BM_ParseDecryptUnwrap)->Unit(benchmark::kMicrosecond);

void BM_DeriveContainerKey(benchmark::State& state) {
  // A fixed generator seed gives the same prefix and seed text on each run, and both are drawn
  // before timing starts.
  std::mt19937 rng(5);
  const Bytes prefix = test::random_bytes(rng, 16);
  const std::string seed = seed_text(rng);
  for (auto _ : state) {
    auto key = derive_container_key(seed, prefix);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DeriveContainerKey)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main(), which runs the benchmarks registered above; --benchmark_filter picks some of
// them.
BENCHMARK_MAIN();
