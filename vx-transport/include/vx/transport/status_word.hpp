// Status words (SW1 SW2) classified into the closed set of kinds the station tells apart,
// with their fixed texts and display forms. Only 90 00 is success.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vx::transport {

enum class SwKind : std::uint8_t {
  Success,
  LeNotSatisfied,
  VerificationFailed,
  MemoryFailure,
  WrongLength,
  SecurityStatusNotSatisfied,
  ConditionsOfUseNotSatisfied,
  IncorrectData,
  IncorrectP1P2,
  ReferencedDataNotFound,
  InsNotSupported,
  ClaNotSupported,
  Unknown,
};

class StatusWord {
 public:
  constexpr StatusWord() = default;

  [[nodiscard]] static StatusWord classify(std::uint8_t sw1, std::uint8_t sw2);

  [[nodiscard]] SwKind kind() const { return kind_; }
  [[nodiscard]] std::uint8_t sw1() const;
  [[nodiscard]] std::uint8_t sw2() const { return sw2_; }
  [[nodiscard]] bool is_success() const { return kind_ == SwKind::Success; }
  // For VerificationFailed: the retries left (low nibble of SW2); 0 otherwise.
  [[nodiscard]] std::uint8_t retries_left() const;
  // The fixed text of the kind ("referenced data not found").
  [[nodiscard]] std::string_view text() const;
  // "6A 88 (referenced data not found)"
  [[nodiscard]] std::string display() const;
  // "6A88"
  [[nodiscard]] std::string compact() const;

  friend bool operator==(const StatusWord& a, const StatusWord& b) {
    return a.kind_ == b.kind_ && a.sw1() == b.sw1() && a.sw2_ == b.sw2_;
  }

 private:
  SwKind kind_ = SwKind::Success;
  std::uint8_t sw2_ = 0x00;
  std::uint8_t unknown_sw1_ = 0x00;  // kept only for Unknown; every other kind implies SW1
};

[[nodiscard]] std::string_view sw_kind_text(SwKind kind);

inline StatusWord classify(std::uint8_t sw1, std::uint8_t sw2) {
  return StatusWord::classify(sw1, sw2);
}

}  // namespace vx::transport
