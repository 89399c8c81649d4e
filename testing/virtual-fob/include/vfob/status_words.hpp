// Status words the virtual fob answers with, named by meaning.
#pragma once

#include <cstdint>

namespace vfob::sw {

inline constexpr std::uint16_t kSuccess = 0x9000;
inline constexpr std::uint16_t kEndOfDataBeforeLe = 0x6282;  // fewer bytes than Le asked for
inline constexpr std::uint16_t kWrongLength = 0x6700;
inline constexpr std::uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr std::uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr std::uint16_t kWrongData = 0x6A80;  // incorrect parameters in the data field
inline constexpr std::uint16_t kFunctionNotSupported = 0x6A81;
inline constexpr std::uint16_t kFileNotFound = 0x6A82;
inline constexpr std::uint16_t kIncorrectP1P2 = 0x6A86;
inline constexpr std::uint16_t kReferencedDataNotFound = 0x6A88;  // also: unknown key version
inline constexpr std::uint16_t kWrongLeBase = 0x6C00;  // low byte: the exact length available
inline constexpr std::uint16_t kInsNotSupported = 0x6D00;
inline constexpr std::uint16_t kClaNotSupported = 0x6E00;
inline constexpr std::uint16_t kNoPreciseDiagnosis = 0x6F00;

}  // namespace vfob::sw
