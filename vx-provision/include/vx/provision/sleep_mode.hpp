// The fob's power-saving (sleep) mode: configuration item 10 C8, on when bit 0002 is set.
// Read it, set the bit when missing, and read it back to prove the write; inside an open
// secure channel, or after authenticating with static keys.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "vx/base/bytes.hpp"
#include "vx/provision/error.hpp"
#include "vx/provision/trace.hpp"
#include "vx/scp03/channel.hpp"
#include "vx/scp03/key_set.hpp"

namespace vx::provision {

inline constexpr std::uint16_t kSleepModeBit = 0x0002;

struct SleepModeOutcome {
  std::uint16_t before = 0;
  std::uint16_t after = 0;  // written and read back; `before` when nothing was written
  bool written = false;
  bool operator==(const SleepModeOutcome&) const = default;
};

// 80 CA 00 FE DF 2B 02 10 C8, Le 00
[[nodiscard]] transport::CommandApdu get_config_command();
// 80 E2 88 00 DF 2B 05 10 C8 02 {value}
[[nodiscard]] transport::CommandApdu set_config_command(std::uint16_t value);
// FE 05 DF 2B 02 {value}: the value, or what is wrong with the response.
[[nodiscard]] std::expected<std::uint16_t, std::string> parse_config_response(ByteView data);

[[nodiscard]] std::expected<SleepModeOutcome, ProvisionError> configure_sleep_mode(
    transport::CardSession& session, scp03::SecureChannel& channel, ApduTrace& trace);

// Authenticates first (SELECT, INITIALIZE UPDATE, EXTERNAL AUTHENTICATE at level 00) with the
// static keys; the forms differ only in where the keys are.
[[nodiscard]] std::expected<SleepModeOutcome, ProvisionError> configure_sleep_mode_with_keys(
    transport::CardSession& session, const scp03::StaticKeySet& keys, std::uint8_t key_version, ApduTrace& trace,
    const scp03::ChallengeSource& challenge = scp03::host_challenge);
[[nodiscard]] std::expected<SleepModeOutcome, ProvisionError> configure_sleep_mode_with_keys(
    transport::CardSession& session, ByteView k_enc, ByteView k_mac, std::uint8_t key_version, ApduTrace& trace,
    const scp03::ChallengeSource& challenge = scp03::host_challenge);

}  // namespace vx::provision
