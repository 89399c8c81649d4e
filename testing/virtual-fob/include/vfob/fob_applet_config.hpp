// FobAppletConfig: what make_fob() puts on the card for the fob applet (its package, an
// instance) and how the applet's reads and GENERAL AUTHENTICATE behave.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vfob {

// The certificates the applet answers by GET DATA 00 CB 3F FF (5C 03 5F C1 0n).
inline constexpr std::size_t kCertificateCount = 3;  // n = 1, 2, 3

// What GENERAL AUTHENTICATE answers when the applet holds a key.
enum class GaAnswer {
  kCorrect,        // 7C 42 82 40 r s, signed with the stored key
  kWrongKey,       // the same form, signed with another key (kWrongSigningScalar)
  kSignatureOnly,  // r s only (64 bytes), without the 7C 42 82 40 header
};

struct FobAppletConfig {
  // The applet's load file (kFobPackageAid) is on the card: GET STATUS lists it and INSTALL
  // can make an instance from it.
  bool package_loaded = true;
  // make_fob() makes the instance kFobAppletAid (SELECTABLE). Ignored without the package.
  bool instance_installed = true;

  // [n - 1]: the status word certificate n answers instead of its data (e.g. 6A88: not
  // there, whatever was personalized).
  std::array<std::optional<std::uint16_t>, kCertificateCount> certificate_status{};
  // A certificate shorter than 256 bytes is answered only when Le is its exact length;
  // any other Le (00 included) gets 6C <length>, and the host repeats with that Le.
  bool certificate_exact_le = false;
  // [n - 1]: certificate n is answered with these bytes instead of the personalized ones (a
  // fob that kept another fob's certificate).
  std::array<std::optional<std::vector<std::uint8_t>>, kCertificateCount> certificate_override{};
  // The status word GET DATA of the SPID answers instead of its data.
  std::optional<std::uint16_t> spid_status;
  // The SPID answered instead of the personalized one.
  std::optional<std::vector<std::uint8_t>> spid_override;

  GaAnswer ga_answer = GaAnswer::kCorrect;

  bool operator==(const FobAppletConfig&) const = default;
};

}  // namespace vfob
