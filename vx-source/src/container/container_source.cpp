/*
 * Answers a fetch for one expected UID by reading the folder anew and joining its items with the
 * stored keys and the standard commands. The UID is compared first, so a request for another fob
 * ends before the file system is touched. A folder failure becomes the message of the returned
 * error.
 */
#include "vx/source/container_source.hpp"

#include <algorithm>

#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/source/post_perso.hpp"

namespace vx::source {
namespace {

constexpr std::string_view kLogTarget = "vx_source::container";

}  // namespace

ContainerSource::ContainerSource(std::filesystem::path folder, CertBundle certs, Bytes expected_uid,
                                 ChannelKeys channel_keys, SecretBytes payload_dek)
    : folder_(std::move(folder)),
      certs_(std::move(certs)),
      expected_uid_(std::move(expected_uid)),
      channel_keys_(std::move(channel_keys)),
      payload_dek_(std::move(payload_dek)) {}

std::expected<ProvisioningInput, SourceError> ContainerSource::fetch(ByteView uid) {
  if (!std::ranges::equal(uid, expected_uid_)) {
    log::debug(kLogTarget, "UID {} is not the expected {}", hex::encode(uid), hex::encode(expected_uid_));
    return std::unexpected(SourceError{"UID mismatch"});
  }
  // The placeholder can reach the log only: without a usable name read_container_folder fails
  // below.
  std::string container_name = folder_name(folder_).value_or("<unknown>");
  auto items = read_container_folder(folder_, certs_);
  if (!items) {
    log::debug(kLogTarget, "container {}: {}", container_name, items.error());
    return std::unexpected(SourceError{std::move(items.error())});
  }
  log::debug(kLogTarget, "container {}: {} items", container_name, items->size());
  // The keys are cloned, not moved, so the members stay filled for a later fetch.
  return ProvisioningInput{std::move(container_name), std::move(*items),    standard_post_perso_commands(),
                           channel_keys_.clone(),     payload_dek_.clone(), 0};
}

}  // namespace vx::source
