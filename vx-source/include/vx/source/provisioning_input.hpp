// Everything one provisioning run needs for one fob: the personalization items written as
// DGIs, the commands sent after the lifecycle transition, and the keys that go with them.
// Built from a container folder or from a key server's crypto container.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"

namespace vx::source {

struct PersoItem {
  Bytes tag;  // DGI tag; the run accepts exactly 2 bytes
  // The DGI content before padding and encryption. Kept as secret bytes since the private
  // scalar is one of the items; public items are wiped along with it, which costs nothing.
  SecretBytes value;
  bool encrypt = false;  // padded and encrypted under the payload DEK before it is sent

  [[nodiscard]] PersoItem clone() const { return {tag, value.clone(), encrypt}; }
};

struct PostPersoCommand {
  std::uint8_t cla = 0;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  Bytes data;
  bool operator==(const PostPersoCommand&) const = default;
};

// The secure channel's session keys: S-ENC, S-MAC and S-RMAC.
struct ChannelKeys {
  SecretBytes enc;
  SecretBytes mac;
  SecretBytes s_rmac;

  [[nodiscard]] ChannelKeys clone() const { return {enc.clone(), mac.clone(), s_rmac.clone()}; }
};

struct ProvisioningInput {
  std::string container_name;  // the run's transaction id
  std::vector<PersoItem> items;
  std::vector<PostPersoCommand> post_perso;
  ChannelKeys channel_keys;  // carried along; the run only wipes them
  SecretBytes payload_dek;   // 16 bytes; encrypts the items flagged `encrypt`
  std::uint8_t key_version = 0;
};

// The failure of a source's fetch: "source I/O error: {message}".
struct SourceError {
  std::string message;
  [[nodiscard]] std::string text() const { return "source I/O error: " + message; }
};

// Anything that hands out the provisioning input of the fob with a given UID.
class ProvisioningSource {
 public:
  virtual ~ProvisioningSource() = default;
  [[nodiscard]] virtual std::expected<ProvisioningInput, SourceError> fetch(ByteView uid) = 0;
};

// "SPID", "Device Certificate", ..., or "DGI {tag hex}" for other tags.
[[nodiscard]] std::string item_display_name(ByteView tag);

}  // namespace vx::source
