/*
 * Maps a DGI tag to a name for display by a linear search of a fixed table, falling back to the
 * tag's hex.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "vx/base/hex.hpp"
#include "vx/source/item_tags.hpp"
#include "vx/source/provisioning_input.hpp"

namespace vx::source {
namespace {

struct NamedTag {
  ItemTag tag;
  std::string_view name;
};

constexpr std::array<NamedTag, 6> kNames{{
    {kTagSpid, "SPID"},
    {kTagDeviceCertificate, "Device Certificate"},
    {kTagPrivateKey, "Private Key"},
    {kTagIcaCertificate, "ICA Certificate"},
    {kTagCmsRootCertificate, "CMS Root Certificate"},
    {kTagBleIrk, "BLE IRK"},
}};

}  // namespace

std::string item_display_name(ByteView tag) {
  for (const NamedTag& named : kNames) {
    // Lengths are compared too, so a tag that is not two bytes long matches no entry and gets the
    // fallback.
    if (std::ranges::equal(tag, named.tag)) return std::string(named.name);
  }
  return "DGI " + hex::encode(tag);
}

}  // namespace vx::source
