// Fuzzes what a card sends back while a channel opens: the INITIALIZE UPDATE response and
// the EXTERNAL AUTHENTICATE answer, through open and through the two steps with session keys
// handed over (of any length), plus the label of arbitrary command bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include "vx/scp03/channel.hpp"
#include "vx/scp03/commands.hpp"

// One provider feeds the keys, level, challenges and card answers in turn, so the order of the
// Consume calls decides what each input byte means; reordering them changes how a saved input
// replays.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace vx;
  FuzzedDataProvider data(bytes, size);
  const Bytes keys = data.ConsumeBytes<std::uint8_t>(32);
  // Fewer than 32 bytes may come back, so the split is clamped: 20 bytes give a 16-byte k_enc and
  // a 4-byte k_mac, 10 give a 10-byte k_enc and an empty k_mac.
  const Bytes k_enc(keys.begin(), keys.begin() + std::min<std::ptrdiff_t>(16, static_cast<std::ptrdiff_t>(keys.size())));
  const Bytes k_mac = keys.size() > 16 ? Bytes(keys.begin() + 16, keys.end()) : Bytes{};
  const std::uint8_t level = data.ConsumeIntegral<std::uint8_t>();
  const transport::Exchange card = [&](const transport::CommandApdu&) -> std::expected<transport::ResponseApdu, transport::TransportError> {
    auto response = transport::parse_response(data.ConsumeBytes<std::uint8_t>(data.ConsumeIntegralInRange<std::size_t>(0, 64)));
    if (!response) return std::unexpected(transport::TransportError::io(response.error().text()));
    return *response;
  };
  const scp03::ChallengeSource challenge = [&]() -> std::expected<scp03::Challenge, scp03::ScpError> {
    scp03::Challenge out{};
    // With under 8 bytes left, the tail of the challenge stays zero because out starts zeroed.
    const Bytes raw = data.ConsumeBytes<std::uint8_t>(8);
    std::copy(raw.begin(), raw.end(), out.begin());
    return out;
  };
  if (auto channel = scp03::open(card, data.ConsumeIntegral<std::uint8_t>(), k_enc, k_mac, level, challenge)) {
    (void)channel->wrap({0x80, 0xE2, 0x00, 0x00, data.ConsumeBytes<std::uint8_t>(300), std::nullopt});
  }
  if (const auto pending = scp03::initialize_update(card, 0x00, challenge)) {
    const auto key = [&] {
      // Lengths 0 to 17 straddle the required 16, so the KeyLength refusal is reachable from both
      // sides.
      return SecretBytes(data.ConsumeBytes<std::uint8_t>(data.ConsumeIntegralInRange<std::size_t>(0, 17)));
    };
    (void)scp03::check_card_cryptogram(*pending, k_mac);
    // Braces evaluate the three key() calls left to right, so the input bytes map to the same keys
    // under any compiler.
    scp03::SessionKeys session{key(), key(), key()};
    if (auto channel = scp03::authenticate(card, *pending, std::move(session), level)) {
      (void)channel->wrap({0x80, 0xE2, 0x00, 0x00, data.ConsumeBytes<std::uint8_t>(300), std::nullopt});
    }
  }
  (void)scp03::parse_initialize_update(data.ConsumeBytes<std::uint8_t>(40));
  (void)scp03::command_label(data.ConsumeRemainingBytes<std::uint8_t>());
  return 0;
}
