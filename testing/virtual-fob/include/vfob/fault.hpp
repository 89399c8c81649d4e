// Faults on demand: a hook the virtual fob asks before each command whether to misbehave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>

namespace vfob {

// Answer this status word (no data) instead of processing the command.
struct AnswerStatus {
  std::uint16_t sw = 0;
};
// Give no answer at all (transmit() returns an empty vector), as a card that stopped
// responding.
struct Mute {};

using Fault = std::variant<AnswerStatus, Mute>;

// Called with the 1-based number of the command since the hook was installed (only
// commands received while powered count) and the raw command bytes. It runs with the card's
// lock held: it must not call back into the same card.
using FaultHook =
    std::function<std::optional<Fault>(std::size_t index, std::span<const std::uint8_t> command)>;

// Answers sw to the n-th command (n >= 1) and processes every other one normally.
[[nodiscard]] FaultHook fail_at(std::size_t n, std::uint16_t sw);

// Answers sw to the n-th command (n >= 1) whose instruction byte is ins, counting only those
// (e.g. the third STORE DATA: fail_at_instruction(0xE2, 3, sw)); a wrapped command counts
// as its instruction. Every other command is processed normally.
[[nodiscard]] FaultHook fail_at_instruction(std::uint8_t ins, std::size_t n, std::uint16_t sw);

// Processes commands 1..n normally and gives no answer from command n+1 on.
[[nodiscard]] FaultHook mute_after(std::size_t n);

// Processes every command normally after a pause, as a real chip that takes its time.
[[nodiscard]] FaultHook slow(std::chrono::milliseconds per_command);

}  // namespace vfob
