/*
 * Supplies the fob's default identity and checks a configuration before use. The ATR is built from
 * historical bytes, and the default FESN is derived from the UID. problem() reports the first
 * fault it finds and leaves the card manager's part to that type; having no card manager is valid.
 */
#include "vfob/fob_config.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace vfob {

std::vector<std::uint8_t> default_uid() { return {0x04, 0x5A, 0x3C, 0x12, 0x9E, 0x61, 0x80}; }

std::vector<std::uint8_t> default_historical_bytes() {
  return {'V', 'X', 'F', 'O', 'B', '-', 'J', '3'};
}

std::vector<std::uint8_t> make_contactless_atr(std::span<const std::uint8_t> historical) {
  if (historical.size() > 15) {
    throw std::invalid_argument("an ATR holds at most 15 historical bytes");
  }
  // TS=3B (direct convention); T0=8n: TD1 follows, n historical bytes; TD1=80: TD2 follows,
  // T=0 announced; TD2=01: T=1, nothing more. Announcing T=1 makes TCK mandatory.
  std::vector<std::uint8_t> atr;
  atr.reserve(5 + historical.size());
  for (const std::uint8_t byte : {std::uint8_t{0x3B}, static_cast<std::uint8_t>(0x80 | historical.size()),
                                  std::uint8_t{0x80}, std::uint8_t{0x01}}) {
    atr.push_back(byte);
  }
  // Byte by byte: GCC 12 at -O2 warns falsely about a range insert into this vector.
  for (const std::uint8_t byte : historical) atr.push_back(byte);
  // TCK makes the XOR of everything after TS come to zero, so the loop starts at index 1. Without
  // historical bytes, 80 ^ 80 ^ 01 = 01 and the ATR is 3B 80 80 01 01.
  std::uint8_t tck = 0;
  for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

std::vector<std::uint8_t> default_atr() { return make_contactless_atr(default_historical_bytes()); }

bool is_valid_uid_length(std::size_t size) { return size == 4 || size == 7 || size == 10; }

std::vector<std::uint8_t> next_uid(std::span<const std::uint8_t> uid) {
  std::vector<std::uint8_t> next(uid.begin(), uid.end());
  // Counts up from the last byte, carrying leftwards: an ending of 61 FF becomes 62 00. Byte 0 is
  // never changed, and an empty UID stays empty.
  for (std::size_t i = next.size(); i-- > 1;) {
    if (++next[i] != 0) break;  // no carry
  }
  return next;
}

std::string default_fesn(std::span<const std::uint8_t> uid) {
  constexpr std::uint64_t kTenDigits = 10'000'000'000;
  std::uint64_t value = 0;
  // Reducing at each step keeps the value within 64 bits and gives the same last ten digits as the
  // whole number would. UID 00 00 01 02 gives 0000000258.
  for (const std::uint8_t byte : uid) value = (value * 256 + byte) % kTenDigits;
  return fmt::format("{:010}", value);
}

std::optional<std::string> FobConfig::problem() const {
  if (!is_valid_uid_length(uid.size())) {
    return fmt::format("UID must be 4, 7 or 10 bytes, got {}", uid.size());
  }
  if (atr.size() < 2 || atr.size() > 33) {
    return fmt::format("ATR must be 2 to 33 bytes, got {}", atr.size());
  }
  if (fesn && fesn->size() > 255) {
    return fmt::format("FESN must be at most 255 characters, got {}", fesn->size());
  }
  if (card_manager) return card_manager->problem();
  return std::nullopt;
}

}  // namespace vfob
