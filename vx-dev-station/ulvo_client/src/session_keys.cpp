/*
 * Fills a SessionKeys from payload fields, cloning each of the three keys and returning an error
 * in place of a partial set.
 */
#include "vx/ulvo/session_keys.hpp"

namespace vx::ulvo {

std::expected<SessionKeys, std::string> session_keys_from_payload(std::span<const PayloadField> fields) {
  SessionKeys keys;
  for (auto [kind, slot] : {std::pair{PayloadKind::SEnc, &keys.s_enc}, std::pair{PayloadKind::SMac, &keys.s_mac},
                            std::pair{PayloadKind::SRmac, &keys.s_rmac}}) {
    const PayloadField* field = first_field(fields, kind);
    // A key of the wrong length gives the same "missing" error as an absent one.
    if (field == nullptr || field->value.size() != kSessionKeyLength) {
      return std::unexpected("ULVO container missing " + std::string(field_label(kind)));
    }
    *slot = field->value.clone();
  }
  return keys;
}

}  // namespace vx::ulvo
