/*
 * Reads a 16-bit configuration value from the fob, sets the power-saving bit if it is clear and
 * verifies the write by reading again. One entry point works beside an established channel, trying
 * a plain read first and wrapping only if that is refused; the other authenticates with static
 * keys and then sends plain commands. Both hand the first value to ensure_enabled together with a
 * channel pointer, where null means plain. All exchanges go into the caller's trace.
 */
#include "vx/provision/sleep_mode.hpp"

#include <fmt/format.h>

#include "vx/base/log.hpp"
#include "vx/scp03/commands.hpp"

namespace vx::provision {
namespace {

constexpr std::string_view kLog = "vx_provision::sleep_mode";

std::string hex16(std::uint16_t value) { return fmt::format("0x{:04X}", value); }

// Sends one command of the step, wrapped through the channel when `channel` is given.
std::expected<transport::ResponseApdu, ProvisionError> send(transport::CardSession& session, ApduTrace& trace,
                                                             scp03::SecureChannel* channel,
                                                             const transport::CommandApdu& command) {
  if (channel == nullptr) return transmit_traced(session, trace, command);
  auto wrapped = channel->wrap(command);
  if (!wrapped) return std::unexpected(ProvisionError::scp03(wrapped.error()));
  return transmit_traced(session, trace, *wrapped);
}

// Judges the status word before the data, so a refusal is reported as a card rejection and only an
// accepted but misshapen answer as a sleep-mode error.
std::expected<std::uint16_t, ProvisionError> read_value(const transport::ResponseApdu& response) {
  if (!response.status.is_success()) {
    return std::unexpected(ProvisionError::card_rejected(ProvisioningStage::SleepModeConfig, response.status));
  }
  auto value = parse_config_response(response.data);
  if (!value) return std::unexpected(ProvisionError::sleep_mode("malformed GET CONFIG response: " + value.error()));
  return *value;
}

// Steps after the first read: set the bit when missing and read it back.
std::expected<SleepModeOutcome, ProvisionError> ensure_enabled(transport::CardSession& session, ApduTrace& trace,
                                                               scp03::SecureChannel* channel, std::uint16_t before) {
  // Nothing is written when the bit is already set: 0x0006 comes back as before and after, with
  // written false.
  if ((before & kSleepModeBit) != 0) {
    log::emit(log::Level::Info, kLog, "power-saving mode already enabled", {{"value", hex16(before)}});
    return SleepModeOutcome{before, before, false};
  }
  // The OR keeps the other bits of the configuration: 0x0004 becomes 0x0006.
  const std::uint16_t wanted = before | kSleepModeBit;
  const auto set = send(session, trace, channel, set_config_command(wanted));
  if (!set) return std::unexpected(set.error());
  if (!set->status.is_success()) {
    return std::unexpected(ProvisionError::card_rejected(ProvisioningStage::SleepModeConfig, set->status));
  }
  log::emit(log::Level::Info, kLog, "power-saving mode enabled", {{"before", hex16(before)}, {"after", hex16(wanted)}});
  // The read-back takes the same route as the write, wrapped or plain.
  const auto again = send(session, trace, channel, get_config_command());
  if (!again) return std::unexpected(again.error());
  const auto read = read_value(*again);
  if (!read) return std::unexpected(read.error());
  // Compares the whole value and not just the bit, so a change to any other bit fails the step
  // too.
  if (*read != wanted) {
    return std::unexpected(ProvisionError::sleep_mode(
        fmt::format("verification failed: wrote 0x{:04X}, read back 0x{:04X}", wanted, *read)));
  }
  return SleepModeOutcome{before, wanted, true};
}

}  // namespace

transport::CommandApdu get_config_command() { return {0x80, 0xCA, 0x00, 0xFE, {0xDF, 0x2B, 0x02, 0x10, 0xC8}, 0}; }

// The value travels high byte first, so 0x0002 ends the data as 00 02. The length byte 05 covers
// the five bytes after it: 10 C8 02 and the two value bytes.
transport::CommandApdu set_config_command(std::uint16_t value) {
  return {0x80, 0xE2, 0x88, 0x00,
          {0xDF, 0x2B, 0x05, 0x10, 0xC8, 0x02, static_cast<std::uint8_t>(value >> 8),
           static_cast<std::uint8_t>(value & 0xFF)},
          std::nullopt};
}

// Accepts exactly one shape, FE 05 DF 2B 02 followed by the value, high byte first: a tail of 00
// 06 gives 0x0006. The 05 counts the bytes after it, hence seven in total.
std::expected<std::uint16_t, std::string> parse_config_response(ByteView data) {
  // Must stay the first test: the reads of data[0] to data[6] below rely on it.
  if (data.size() != 7) return std::unexpected(fmt::format("config response must be 7 bytes, got {}", data.size()));
  if (data[0] != 0xFE || data[1] != 0x05) {
    return std::unexpected(fmt::format("unexpected config response template {:02X} {:02X}", data[0], data[1]));
  }
  if (data[2] != 0xDF || data[3] != 0x2B || data[4] != 0x02) {
    return std::unexpected(fmt::format("unexpected config response TLV {:02X}{:02X} len={}", data[2], data[3], data[4]));
  }
  return static_cast<std::uint16_t>((data[5] << 8) | data[6]);
}

std::expected<SleepModeOutcome, ProvisionError> configure_sleep_mode(transport::CardSession& session,
                                                                     scp03::SecureChannel& channel,
                                                                     ApduTrace& trace) {
  // Stays null while plain commands are accepted. Once the plain read is refused it points to the
  // channel, and the write and the read-back are wrapped as well.
  scp03::SecureChannel* wrapping = nullptr;
  auto first = transmit_traced(session, trace, get_config_command());
  if (!first) return std::unexpected(first.error());
  // Only a refusal by status word leads to the wrapped attempt; a transport failure has already
  // returned. A second refusal is caught by read_value.
  if (!first->status.is_success()) {
    log::emit(log::Level::Debug, kLog, "plain GET CONFIG rejected, retrying wrapped", {{"sw", first->status.compact()}});
    wrapping = &channel;
    first = send(session, trace, wrapping, get_config_command());
    if (!first) return std::unexpected(first.error());
  }
  const auto before = read_value(*first);
  if (!before) return std::unexpected(before.error());
  return ensure_enabled(session, trace, wrapping, *before);
}

std::expected<SleepModeOutcome, ProvisionError> configure_sleep_mode_with_keys(
    transport::CardSession& session, ByteView k_enc, ByteView k_mac, std::uint8_t key_version, ApduTrace& trace,
    const scp03::ChallengeSource& challenge) {
  // The third key, the DEK, stays empty because this step only authenticates.
  const scp03::MemoryKeySet keys{SecretBytes(k_enc), SecretBytes(k_mac), SecretBytes()};
  return configure_sleep_mode_with_keys(session, keys, key_version, trace, challenge);
}

std::expected<SleepModeOutcome, ProvisionError> configure_sleep_mode_with_keys(
    transport::CardSession& session, const scp03::StaticKeySet& keys, std::uint8_t key_version, ApduTrace& trace,
    const scp03::ChallengeSource& challenge) {
  const auto selected = transmit_traced(session, trace, scp03::select_default());
  if (!selected) return std::unexpected(selected.error());
  // A refused SELECT ends the step here, before any authentication is tried.
  if (!selected->status.is_success()) {
    return std::unexpected(ProvisionError::card_rejected(ProvisioningStage::SleepModeConfig, selected->status));
  }
  {
    // Authentication only: the card stays authenticated for the plain commands that follow,
    // while the host side of the channel is dropped (and its keys wiped) at once.
    auto channel = scp03::open(traced_exchange(session, trace), key_version, keys, scp03::kLevelNone, challenge);
    // A refused handshake keeps the stage of its own command in the error, INITIALIZE_UPDATE or
    // EXTERNAL_AUTHENTICATE, instead of the sleep-mode stage.
    if (!channel) return std::unexpected(ProvisionError::from_channel(channel.error()));
  }
  // There is no wrapped retry on this path, as the channel is already gone; a refusal becomes the
  // step's error in read_value.
  const auto first = transmit_traced(session, trace, get_config_command());
  if (!first) return std::unexpected(first.error());
  const auto before = read_value(*first);
  if (!before) return std::unexpected(before.error());
  // Null keeps the write and the read-back plain, like the read before them.
  return ensure_enabled(session, trace, nullptr, *before);
}

}  // namespace vx::provision
