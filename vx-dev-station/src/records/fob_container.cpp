#include "vx/station/fob_container.hpp"

#include "vx/base/log.hpp"

namespace vx::station {
namespace {

std::expected<ChosenContainer, ClassifiedError> choose(ContainerPool& pool, const std::filesystem::path& setting,
                                                       const ContainerFob& fob, std::string_view log_target) {
  auto chosen = pool.choose_classified(setting, fob);
  if (chosen) log::info(log_target, "fob {} gets container folder {}", fob.chip_uid, chosen->folder.string());
  return chosen;
}

}  // namespace

std::expected<ContainerStep, ClassifiedError> choose_container_and_begin(std::optional<std::string> fesn,
                                                                        const FlowDeps& deps,
                                                                        const std::filesystem::path& setting,
                                                                        const ChipUid& chip_uid,
                                                                        journal::OperationStart start,
                                                                        std::string_view log_target) {
  FobContainer container(deps.container_pool(), ContainerFob{chip_uid, std::move(fesn)});
  auto chosen = choose(*container.pool, setting, container.fob, log_target);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  container.chosen = std::move(*chosen);
  start.chip_uid = chip_uid;
  start.source = container.chosen.name;
  start.source_path = container.chosen.real_path.string();
  start.fesn = container.fob.fesn.value_or("");
  auto entry = JournalEntry::begin(deps, std::move(start));
  if (!entry) return std::unexpected(ClassifiedError{ErrorKind::JournalUnavailable, entry.error()});
  return ContainerStep{std::move(container), std::move(*entry)};
}

std::expected<void, ClassifiedError> choose_again(FobContainer& container, const std::filesystem::path& setting,
                                                  std::string_view log_target) {
  auto chosen = choose(*container.pool, setting, container.fob, log_target);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  container.chosen = std::move(*chosen);
  return {};
}

}  // namespace vx::station
