/*
 * Turns the two status bytes that end a card response into a kind, and renders them as text.
 * classify() stores the kind and SW2, and keeps SW1 only for an Unknown pair, because for a known
 * kind the table gives it back. The display and compact forms read the bytes through the
 * accessors, so they print the pair that was classified.
 */
#include "vx/transport/status_word.hpp"

#include <array>

#include <fmt/format.h>

namespace vx::transport {
namespace {

// sw1() returns this byte for a known kind. The 0x00 in the Unknown row is not used that way,
// since an Unknown word keeps its own first byte.
struct KindRow {
  std::uint8_t sw1;
  std::string_view text;
};

// Indexed by SwKind.
constexpr std::array<KindRow, 13> kKinds = {{
    {0x90, "success"},
    {0x62, "Le not satisfied"},
    {0x63, "verification failed (retries left)"},
    {0x65, "memory failure"},
    {0x67, "wrong length"},
    {0x69, "security status not satisfied"},
    {0x69, "conditions of use not satisfied"},
    {0x6A, "incorrect values in data field"},
    {0x6A, "incorrect P1/P2"},
    {0x6A, "referenced data not found"},
    {0x6D, "instruction not supported"},
    {0x6E, "class not supported"},
    {0x00, "unknown status word"},
}};

SwKind kind_of(std::uint8_t sw1, std::uint8_t sw2) {
  switch (sw1) {
    case 0x90: return sw2 == 0x00 ? SwKind::Success : SwKind::Unknown;
    case 0x62: return sw2 == 0x82 ? SwKind::LeNotSatisfied : SwKind::Unknown;
    // Only the high nibble is compared, as the low one carries the retry counter: 63 C2 matches
    // because 0xC2 & 0xF0 is 0xC0, and retries_left() then gives 2.
    case 0x63: return (sw2 & 0xF0) == 0xC0 ? SwKind::VerificationFailed : SwKind::Unknown;
    case 0x65: return sw2 == 0x81 ? SwKind::MemoryFailure : SwKind::Unknown;
    case 0x67: return sw2 == 0x00 ? SwKind::WrongLength : SwKind::Unknown;
    case 0x69:
      if (sw2 == 0x82) return SwKind::SecurityStatusNotSatisfied;
      if (sw2 == 0x85) return SwKind::ConditionsOfUseNotSatisfied;
      return SwKind::Unknown;
    case 0x6A:
      if (sw2 == 0x80) return SwKind::IncorrectData;
      if (sw2 == 0x86) return SwKind::IncorrectP1P2;
      if (sw2 == 0x88) return SwKind::ReferencedDataNotFound;
      return SwKind::Unknown;
    case 0x6D: return sw2 == 0x00 ? SwKind::InsNotSupported : SwKind::Unknown;
    case 0x6E: return sw2 == 0x00 ? SwKind::ClaNotSupported : SwKind::Unknown;
    default: return SwKind::Unknown;
  }
}

}  // namespace

// The enumerator value is the row index, so a new kind needs its row at the same position.
std::string_view sw_kind_text(SwKind kind) { return kKinds[static_cast<std::size_t>(kind)].text; }

StatusWord StatusWord::classify(std::uint8_t sw1, std::uint8_t sw2) {
  StatusWord word;
  word.kind_ = kind_of(sw1, sw2);
  word.sw2_ = sw2;
  if (word.kind_ == SwKind::Unknown) word.unknown_sw1_ = sw1;
  return word;
}

std::uint8_t StatusWord::sw1() const {
  return kind_ == SwKind::Unknown ? unknown_sw1_ : kKinds[static_cast<std::size_t>(kind_)].sw1;
}

// Zero also stands for every other kind, so check the kind to tell that from 63 C0, where no tries
// remain.
std::uint8_t StatusWord::retries_left() const {
  return kind_ == SwKind::VerificationFailed ? static_cast<std::uint8_t>(sw2_ & 0x0F) : 0;
}

std::string_view StatusWord::text() const { return sw_kind_text(kind_); }

std::string StatusWord::display() const {
  return fmt::format("{:02X} {:02X} ({})", sw1(), sw2(), text());
}

std::string StatusWord::compact() const { return fmt::format("{:02X}{:02X}", sw1(), sw2()); }

}  // namespace vx::transport
