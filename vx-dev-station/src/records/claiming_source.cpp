/*
 * Claims the container only after its folder was fetched successfully, so a failed fetch takes no
 * claim; input is handed out only once claimed.
 */
#include "vx/station/claiming_source.hpp"

namespace vx::station {

std::expected<source::ProvisioningInput, source::SourceError> ClaimingSource::fetch(ByteView uid) {
  auto input = folder_.fetch(uid);
  if (!input) return input;
  if (auto claimed = pool_.claim(container_, chip_uid_, operation_id_); !claimed) {
    refusal_ = claimed.error();
    return std::unexpected(source::SourceError{claimed.error().text});
  }
  claimed_ = true;
  return input;
}

}  // namespace vx::station
