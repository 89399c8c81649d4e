// A container folder's source that claims the container for the fob once its input is read,
// that is right before the run writes anything of it: a fob that fails earlier (keys that
// differ, no applet, lifted) leaves the container unused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vx/source/container_source.hpp"
#include "vx/station/container_pool.hpp"

namespace vx::station {

class ClaimingSource final : public source::ProvisioningSource {
 public:
  ClaimingSource(source::ContainerSource& folder, ContainerPool& pool, ChosenContainer container,
                 ChipUid chip_uid, std::optional<std::int64_t> operation_id)
      : folder_(folder),
        pool_(pool),
        container_(std::move(container)),
        chip_uid_(std::move(chip_uid)),
        operation_id_(operation_id) {}

  // The folder's input, once the claim is this fob's; a refused claim is the source's error
  // with the claim's text, and nothing reaches the fob.
  [[nodiscard]] std::expected<source::ProvisioningInput, source::SourceError> fetch(ByteView uid) override;

  // Why the claim was refused, when it was.
  [[nodiscard]] const std::optional<ClaimError>& refusal() const { return refusal_; }
  // Whether the container is this fob's: its data went on to the fob.
  [[nodiscard]] bool claimed() const { return claimed_; }

 private:
  source::ContainerSource& folder_;
  ContainerPool& pool_;
  ChosenContainer container_;
  ChipUid chip_uid_;
  std::optional<std::int64_t> operation_id_;
  std::optional<ClaimError> refusal_;
  bool claimed_ = false;
};

}  // namespace vx::station
