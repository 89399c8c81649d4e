/*
 * Items pass through three forms here: encode_dgi turns each into a DGI, cut_blocks describes
 * slices of those DGIs by index and offset without copying bytes, and deliver_payload builds one
 * command per slice. send_wrapped then secures, traces and judges each of those commands and the
 * FACTORY one. The first failure ends the delivery and carries the stage it happened in, while
 * blocks the card has already accepted stay there. The channel and the block numbers both advance
 * with each command, so the sending order must stay as it is.
 */
#include "vx/provision/payload.hpp"

#include <fmt/format.h>

#include "vx/base/log.hpp"

namespace vx::provision {
namespace {

constexpr std::string_view kLog = "vx_provision::helpers";

// Sends one STORE DATA (block or FACTORY) through the channel; failures at `stage`.
std::expected<void, StageFailure> send_wrapped(transport::CardSession& session, scp03::SecureChannel& channel,
                                               const transport::CommandApdu& command, ProvisioningStage stage,
                                               ApduTrace& trace, const EncodedDgi* secret_source,
                                               const StoreDataBlock* block) {
  // SCP03 chains each command's MAC to the one before, so commands must reach the card in the
  // order they are wrapped.
  auto wrapped = channel.wrap(command);
  if (!wrapped) return std::unexpected(StageFailure{stage, ProvisionError::scp03(wrapped.error())});
  // The trace shows the command as sent, except for the bytes of a value it must not keep.
  std::optional<Redaction> redaction;
  // Intersects the secret's range with this block's slice, both counted from the start of the DGI.
  // A 35-byte DGI with its secret at 3, length 32, cut at 20 gives Redaction{8, 17} for the first
  // block and {5, 15} for the second. FACTORY passes null pointers and is traced whole.
  if (secret_source != nullptr && block != nullptr && secret_source->secret_length != 0) {
    const std::size_t begin = std::max(secret_source->secret_offset, block->offset);
    const std::size_t end = std::min(secret_source->secret_offset + secret_source->secret_length,
                                     block->offset + block->length);
    // Data starts after the 5-byte short header; wrapped blocks always use the short form.
    if (begin < end) redaction = Redaction{5 + (begin - block->offset), end - begin};
  }
  const auto response = transmit_traced(session, trace, *wrapped, redaction);
  // Wiped before the response is looked at, so the error returns below leave no copy behind
  // either.
  wipe(wrapped->data);
  if (!response) return std::unexpected(StageFailure{stage, response.error()});
  if (!response->status.is_success()) {
    return std::unexpected(StageFailure{stage, ProvisionError::card_rejected(stage, response->status)});
  }
  return {};
}

}  // namespace

// The padding always adds 1 to 16 bytes: 20 bytes become 32, 16 also become 32, and an empty value
// becomes one block of 16. A key set that fails to encrypt is reported as invalid input.
std::expected<SecretBytes, ProvisionError> encrypt_value(ByteView value, const scp03::StaticKeySet& keys) {
  SecretBytes padded(value.size() + 16 - value.size() % 16);
  std::copy(value.begin(), value.end(), padded.data());
  padded[value.size()] = 0x80;
  auto ciphertext = keys.encrypt_with_dek(padded.view());
  if (!ciphertext) return std::unexpected(ProvisionError::invalid_input("payload encryption: " + ciphertext.error()));
  return std::move(*ciphertext);
}

std::expected<EncodedDgi, ProvisionError> encode_dgi(const source::PersoItem& item, const scp03::StaticKeySet& keys) {
  if (item.tag.size() != 2) {
    return std::unexpected(ProvisionError::invalid_input(fmt::format("DGI tag must be 2 bytes, got {}", item.tag.size())));
  }
  // Declared outside the branch because `value` may view it until the copy into the DGI below.
  SecretBytes encrypted;
  ByteView value = item.value.view();
  if (item.encrypt) {
    auto result = encrypt_value(value, keys);
    if (!result) return std::unexpected(result.error());
    encrypted = std::move(*result);
    value = encrypted.view();
  }
  // Checked after encryption, since padding counts towards the limit: 65519 plain bytes encrypt to
  // 65520 and fit, 65520 become 65536 and are refused.
  if (value.size() > 0xFFFF) {
    return std::unexpected(ProvisionError::invalid_input(fmt::format("DGI value too long ({} bytes)", value.size())));
  }
  // A length byte of FF announces the long form, so 255 can't use the short one: 254 is written
  // FE, 255 is FF 00 FF and 300 is FF 01 2C.
  const std::size_t header = value.size() <= 254 ? 3 : 5;
  EncodedDgi dgi{SecretBytes(header + value.size()), 0, 0};
  dgi.bytes[0] = item.tag[0];
  dgi.bytes[1] = item.tag[1];
  if (header == 3) {
    dgi.bytes[2] = static_cast<std::uint8_t>(value.size());
  } else {
    dgi.bytes[2] = 0xFF;
    dgi.bytes[3] = static_cast<std::uint8_t>(value.size() >> 8);
    dgi.bytes[4] = static_cast<std::uint8_t>(value.size() & 0xFF);
  }
  std::copy(value.begin(), value.end(), dgi.bytes.data() + header);
  // Key material never reaches the trace: the IRK goes out in the clear (MACed only), and the
  // private key under the DEK that every fob of the type shares (encrypted here, or already by
  // the key server), so neither may be recorded.
  const bool key_tag = item.tag[0] == 0xA0 && (item.tag[1] == kTagPrivateKey || item.tag[1] == kTagBleIrk);
  // The whole value is marked, encrypted or not; tag and length stay readable in the trace.
  if (item.encrypt || key_tag) {
    dgi.secret_offset = header;
    dgi.secret_length = value.size();
  }
  return dgi;
}

std::vector<StoreDataBlock> cut_blocks(std::span<const EncodedDgi> dgis, std::size_t max_block_size) {
  std::vector<StoreDataBlock> blocks;
  // A slice of 0 would never advance the offset below and the loop would not end.
  const std::size_t slice = std::max<std::size_t>(max_block_size, 1);
  std::uint8_t number = 0;
  for (std::size_t d = 0; d < dgis.size(); ++d) {
    const std::size_t size = dgis[d].bytes.size();
    for (std::size_t offset = 0; offset < size; offset += slice) {
      // With slices of 245, DGIs of 300 and 10 bytes give block 0 (245 bytes), block 1 (55) and
      // block 2 (10): a block never spans two DGIs. The number wraps from 255 to 0.
      blocks.push_back({number++, d, offset, std::min(slice, size - offset)});
    }
  }
  return blocks;
}

std::expected<void, StageFailure> deliver_payload(transport::CardSession& session, scp03::SecureChannel& channel,
                                                  std::span<const source::PersoItem> items,
                                                  std::span<const source::PostPersoCommand> post_perso,
                                                  const scp03::StaticKeySet& payload_keys,
                                                  const PayloadOptions& options,
                                                  ApduTrace& trace) {
  // All items are encoded before the first block is sent, so a malformed item fails the delivery
  // with nothing of it on the card.
  std::vector<EncodedDgi> dgis;
  for (const auto& item : items) {
    auto dgi = encode_dgi(item, payload_keys);
    if (!dgi) return std::unexpected(StageFailure{ProvisioningStage::PayloadDelivery, dgi.error()});
    dgis.push_back(std::move(*dgi));
  }
  const auto blocks = cut_blocks(dgis, options.max_block_size);
  log::emit(log::Level::Info, kLog, "store data blocks prepared", {{"block_count", std::to_string(blocks.size())}});

  for (const auto& block : blocks) {
    const EncodedDgi& dgi = dgis[block.dgi];
    transport::CommandApdu command{0x80, 0xE2, 0x00, block.number,
                                   Bytes(dgi.bytes.data() + block.offset, dgi.bytes.data() + block.offset + block.length),
                                   std::nullopt};
    auto sent = send_wrapped(session, channel, command, ProvisioningStage::PayloadDelivery, trace, &dgi, &block);
    // The plain copy of the slice is cleared before a failure can return.
    wipe(command.data);
    if (!sent) return sent;
  }
  // Skipping the transition also skips the post-personalization commands, which are sent only
  // after FACTORY.
  if (options.skip_lifecycle) return {};

  // Continues the numbering of the blocks: after block 4 it is 5, after 255 the cast makes it 0,
  // and with no blocks it is 0.
  const std::uint8_t factory_p2 = static_cast<std::uint8_t>(blocks.empty() ? 0 : blocks.back().number + 1);
  const transport::CommandApdu factory{0x80, 0xE2, 0x80, factory_p2, {}, std::nullopt};
  if (auto sent = send_wrapped(session, channel, factory, ProvisioningStage::LifecycleTransition, trace, nullptr, nullptr);
      !sent) {
    return sent;
  }
  log::info(kLog, "lifecycle transitioned to FACTORY");

  // These go out unwrapped and without redaction, so the trace holds their data in full. When one
  // is refused the rest are not sent, and the fob is already in FACTORY.
  for (const auto& post : post_perso) {
    const transport::CommandApdu command{post.cla, post.ins, post.p1, post.p2, post.data, std::nullopt};
    const auto response = transmit_traced(session, trace, command);
    if (!response) return std::unexpected(StageFailure{ProvisioningStage::PostPersonalization, response.error()});
    if (!response->status.is_success()) {
      return std::unexpected(StageFailure{ProvisioningStage::PostPersonalization,
                                          ProvisionError::card_rejected(ProvisioningStage::PostPersonalization,
                                                                        response->status)});
    }
  }
  if (!post_perso.empty()) {
    log::emit(log::Level::Info, kLog, "post-personalization commands sent", {{"count", std::to_string(post_perso.size())}});
  }
  return {};
}

}  // namespace vx::provision
