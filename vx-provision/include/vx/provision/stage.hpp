// The stages a provisioning run passes through, with their record names ("FetchKeys") and
// wire names ("FETCH_KEYS").
#pragma once

#include <cstdint>
#include <string_view>

namespace vx::provision {

enum class ProvisioningStage : std::uint8_t {
  ReadUid,
  FetchKeys,
  InitializeUpdate,
  ExternalAuthenticate,
  SleepModeConfig,
  PayloadDelivery,
  LifecycleTransition,
  PostPersonalization,
};

// "ReadUid", "FetchKeys", ...: the names the audit record uses.
[[nodiscard]] std::string_view variant_name(ProvisioningStage stage);
// "READ_UID", "FETCH_KEYS", ...: the names error texts and summaries use.
[[nodiscard]] std::string_view wire_name(ProvisioningStage stage);

}  // namespace vx::provision
