// TestHost: the host side of the secure channel (C-MAC only) for the card manager tests,
// written with OpenSSL directly; the published trace test checks it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vfob/card_manager_config.hpp"

namespace vfob::testing_host {

using Bytes = std::vector<std::uint8_t>;

class TestHost {
 public:
  TestHost(const StaticKeys& keys, std::array<std::uint8_t, 8> host_challenge)
      : keys_(keys), host_challenge_(host_challenge) {}

  // 80 50 <key version> 00 08 <host challenge> 00.
  [[nodiscard]] Bytes initialize_update(std::uint8_t key_version = 0x00) const;

  // Takes the card's answer to INITIALIZE UPDATE (data and status word), derives the session
  // keys and checks the card cryptogram: false when it does not match or the answer is not
  // 29 or 32 bytes and 90 00.
  bool accept(const Bytes& answer);

  // 84 82 <level> 00 10 <host cryptogram> <C-MAC>; corrupt_cryptogram flips one bit of the
  // cryptogram before the MAC is computed, so only the cryptogram is wrong.
  [[nodiscard]] Bytes external_authenticate(std::uint8_t level, bool corrupt_cryptogram = false);

  // The short plain command with CLA bit 04 and the chained C-MAC (data not encrypted).
  [[nodiscard]] Bytes wrap(const Bytes& command);

 private:
  StaticKeys keys_;
  std::array<std::uint8_t, 8> host_challenge_;
  std::array<std::uint8_t, 8> card_challenge_{};
  Aes128Key s_mac_{};
  Aes128Key chaining_{};
};

}  // namespace vfob::testing_host
