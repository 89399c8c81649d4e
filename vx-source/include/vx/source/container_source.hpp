// A provisioning source for one fob whose material sits in a container folder: it answers
// only for the expected UID and reads the folder at fetch time.
#pragma once

#include <expected>
#include <filesystem>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"
#include "vx/source/container_folder.hpp"
#include "vx/source/provisioning_input.hpp"

namespace vx::source {

class ContainerSource final : public ProvisioningSource {
 public:
  ContainerSource(std::filesystem::path folder, CertBundle certs, Bytes expected_uid, ChannelKeys channel_keys,
                  SecretBytes payload_dek);

  // "UID mismatch" for any other UID (the folder is not looked at); otherwise the folder's
  // items with the standard post-perso commands, copies of the keys and key version 0.
  [[nodiscard]] std::expected<ProvisioningInput, SourceError> fetch(ByteView uid) override;

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  CertBundle certs_;
  Bytes expected_uid_;
  ChannelKeys channel_keys_;
  SecretBytes payload_dek_;
};

}  // namespace vx::source
