// Writing a fob: personalization items as DGIs in numbered STORE DATA blocks over the secure
// channel, the FACTORY lifecycle transition, then the plain post-personalization commands.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"
#include "vx/provision/error.hpp"
#include "vx/provision/stage.hpp"
#include "vx/provision/trace.hpp"
#include "vx/scp03/channel.hpp"
#include "vx/scp03/key_set.hpp"
#include "vx/source/provisioning_input.hpp"

namespace vx::provision {

inline constexpr std::uint8_t kTagPrivateKey = 0x03;
inline constexpr std::uint8_t kTagBleIrk = 0x06;

// One DGI ready to send, and where a key value (private key, IRK) sits in it, to be left out
// of the trace.
struct EncodedDgi {
  SecretBytes bytes;
  std::size_t secret_offset = 0;  // first byte of a value the trace must not show
  std::size_t secret_length = 0;
};

struct StoreDataBlock {
  std::uint8_t number = 0;
  std::size_t dgi = 0;     // index of the DGI it is cut from
  std::size_t offset = 0;  // offset of the slice within that DGI
  std::size_t length = 0;
};

// tag ‖ length (1 byte up to 254, else FF + 2 bytes) ‖ value, the value encrypted first under
// the K-DEK of `keys` when the item says so. Tags other than 2 bytes and values over 65535
// bytes are invalid input.
[[nodiscard]] std::expected<EncodedDgi, ProvisionError> encode_dgi(const source::PersoItem& item,
                                                                   const scp03::StaticKeySet& keys);
// ISO/IEC 9797-1 padding method 2, then AES-128-CBC under K-DEK with a zero IV (computed by
// the key set: in memory or in a token).
[[nodiscard]] std::expected<SecretBytes, ProvisionError> encrypt_value(ByteView value, const scp03::StaticKeySet& keys);
// Every DGI cut on its own into slices of `max_block_size`; numbers run on across DGIs, mod 256.
[[nodiscard]] std::vector<StoreDataBlock> cut_blocks(std::span<const EncodedDgi> dgis, std::size_t max_block_size);

struct StageFailure {
  ProvisioningStage stage;
  ProvisionError error;
};

struct PayloadOptions {
  std::size_t max_block_size = 245;
  bool skip_lifecycle = false;
};

[[nodiscard]] std::expected<void, StageFailure> deliver_payload(
    transport::CardSession& session, scp03::SecureChannel& channel, std::span<const source::PersoItem> items,
    std::span<const source::PostPersoCommand> post_perso, const scp03::StaticKeySet& payload_keys,
    const PayloadOptions& options,
    ApduTrace& trace);

}  // namespace vx::provision
