#include "vfob/fault.hpp"

namespace vfob {

FaultHook fail_at(std::size_t n, std::uint16_t sw) {
  return [n, sw](std::size_t index, std::span<const std::uint8_t>) -> std::optional<Fault> {
    if (index == n) return AnswerStatus{sw};
    return std::nullopt;
  };
}

FaultHook mute_after(std::size_t n) {
  return [n](std::size_t index, std::span<const std::uint8_t>) -> std::optional<Fault> {
    if (index > n) return Mute{};
    return std::nullopt;
  };
}

}  // namespace vfob
