// The container a fob gets, and its journal row, chosen and begun before anything is
// written to the fob: the fob's FESN picks the folder named for it, the claims say which
// folders other fobs hold. The container is claimed only right before its data goes to the
// fob (ClaimingSource). Provision and Production both take this step.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vx/journal/operation.hpp"
#include "vx/station/container_pool.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/station/journal_entry.hpp"
#include "vx/station/operator_action.hpp"

namespace vx::station {

// The container stays this fob's in its pool (ContainerPool::release) until it is claimed,
// or until this is gone: the fob's work ended without writing it.
struct FobContainer {
  FobContainer(std::shared_ptr<ContainerPool> pool_, ContainerFob fob_)
      : pool(std::move(pool_)), fob(std::move(fob_)) {}
  FobContainer(FobContainer&&) noexcept = default;
  FobContainer& operator=(FobContainer&& other) noexcept {
    if (this != &other) {
      if (pool) pool->release(fob.chip_uid);
      pool = std::move(other.pool);
      fob = std::move(other.fob);
      chosen = std::move(other.chosen);
    }
    return *this;
  }
  FobContainer(const FobContainer&) = delete;
  FobContainer& operator=(const FobContainer&) = delete;
  ~FobContainer() {
    if (pool) pool->release(fob.chip_uid);
  }

  std::shared_ptr<ContainerPool> pool;  // null once moved from
  ContainerFob fob;  // its chip UID, and its FESN as it reported it before anything was written
  ChosenContainer chosen;
};

struct ContainerStep {
  FobContainer container;
  JournalEntry entry;
};

// Chooses the container in `setting` of the fob with this chip UID and FESN (as its applet
// reported it: read_fob_fesn; logged to `log_target`) and begins its journal row: `start`
// gets the chip UID, the folder's name and real path, and the FESN. Fails with the pool's
// refusal, or JournalUnavailable.
[[nodiscard]] std::expected<ContainerStep, ClassifiedError> choose_container_and_begin(
    std::optional<std::string> fesn, const FlowDeps& deps, const std::filesystem::path& setting,
    const ChipUid& chip_uid, journal::OperationStart start, std::string_view log_target);

// Another container for the same fob, when another station took the chosen one before this
// fob's claim.
[[nodiscard]] std::expected<void, ClassifiedError> choose_again(FobContainer& container,
                                                                const std::filesystem::path& setting,
                                                                std::string_view log_target);

}  // namespace vx::station
