/*
 * Builds hooks that look at a command's index or bytes and return a fault to inject, or nothing.
 */
#include "vfob/fault.hpp"

#include <thread>

namespace vfob {

FaultHook fail_at(std::size_t n, std::uint16_t sw) {
  return [n, sw](std::size_t index, std::span<const std::uint8_t>) -> std::optional<Fault> {
    if (index == n) return AnswerStatus{sw};
    return std::nullopt;
  };
}

FaultHook fail_at_instruction(std::uint8_t ins, std::size_t n, std::uint16_t sw) {
  // The hook is copied into the fob, so each installed copy counts on its own.
  return [ins, n, sw, seen = std::size_t{0}](
             std::size_t, std::span<const std::uint8_t> command) mutable -> std::optional<Fault> {
    if (command.size() < 2 || command[1] != ins) return std::nullopt;
    // Counts matching instructions only and fires once, on match n; later matches pass, and n = 0
    // never fires because the count is raised first.
    if (++seen == n) return AnswerStatus{sw};
    return std::nullopt;
  };
}

FaultHook mute_after(std::size_t n) {
  return [n](std::size_t index, std::span<const std::uint8_t>) -> std::optional<Fault> {
    // Command n itself still passes; the silence starts at n + 1 and lasts.
    if (index > n) return Mute{};
    return std::nullopt;
  };
}

FaultHook slow(std::chrono::milliseconds per_command) {
  return [per_command](std::size_t, std::span<const std::uint8_t>) -> std::optional<Fault> {
    std::this_thread::sleep_for(per_command);
    return std::nullopt;
  };
}

}  // namespace vfob
