#include "vx/ulvo/ulvo_input.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "aes_cbc.hpp"
#include "log_target.hpp"
#include "vx/base/log.hpp"
#include "vx/source/item_tags.hpp"
#include "vx/source/post_perso.hpp"

namespace vx::ulvo {
namespace {

source::PersoItem item(const source::ItemTag& tag, const SecretBytes& value) {
  return {Bytes(tag.begin(), tag.end()), value.clone(), false};
}

}  // namespace

std::expected<void, std::string> check_private_key_blob(ByteView blob, ByteView static_dek) {
  if (blob.size() != kCardReadyKeyLength) {
    return std::unexpected(
        fmt::format("ULVO private key: expected {} card-ready bytes, got {}", kCardReadyKeyLength, blob.size()));
  }
  const auto plain = detail::aes_cbc_decrypt_zero_iv(static_dek, blob);
  if (!plain) return std::unexpected("ULVO private key: S-DEK decrypt failed: AES-CBC decrypt: " + plain.error());
  // 0x80 at byte 32 and zeros after it: a 32-byte scalar and nothing else. Padding that
  // starts anywhere else is valid M2 but not a key this station can forward.
  bool padded = (*plain)[kKeyPaddingStart] == 0x80;
  for (std::size_t i = kKeyPaddingStart + 1; i < kCardReadyKeyLength; ++i) padded = padded && (*plain)[i] == 0x00;
  if (!padded) {
    return std::unexpected(std::string(
        "ULVO private key: S-DEK decryption has no valid ISO 9797-1 M2 padding (wrong key or format?)"));
  }
  return {};
}

std::expected<source::ProvisioningInput, std::string> build_ulvo_input(std::span<const PayloadField> fields,
                                                                       SessionKeys keys, SecretBytes static_dek) {
  source::ProvisioningInput input;
  if (const PayloadField* key = first_field(fields, PayloadKind::FobPrivKey); key != nullptr) {
    if (static_dek.empty()) {
      if (key->value.size() != kCardReadyKeyLength) {
        return std::unexpected(fmt::format("ULVO private key: expected {} card-ready bytes, got {}",
                                           kCardReadyKeyLength, key->value.size()));
      }
      log::info(detail::kLog, "ULVO private key: {} bytes, forwarded as-is (the DEK is in a token: the fob's "
                              "signature proves the key)", key->value.size());
    } else if (auto checked = check_private_key_blob(key->value.view(), static_dek.view()); !checked) {
      return std::unexpected(checked.error());
    } else {
      log::info(detail::kLog, "ULVO private key: {} bytes, AES-CBC(IV=0)+M2 — forwarded as-is", key->value.size());
    }
    input.items.push_back(item(source::kTagPrivateKey, key->value));
  }
  for (auto [kind, tag] : {std::pair{PayloadKind::Spid, source::kTagSpid},
                           std::pair{PayloadKind::FobPubCert, source::kTagDeviceCertificate},
                           std::pair{PayloadKind::QtrNfcIca, source::kTagIcaCertificate},
                           std::pair{PayloadKind::QtrNfcRoot, source::kTagCmsRootCertificate},
                           std::pair{PayloadKind::Irk, source::kTagBleIrk}}) {
    if (const PayloadField* field = first_field(fields, kind); field != nullptr) input.items.push_back(item(tag, field->value));
  }
  input.container_name = fmt::format("ulvo-{:04x}", static_cast<unsigned long>(::getpid()));
  input.post_perso = source::standard_post_perso_commands();
  // The run only carries and wipes these; the third slot holds S-RMAC.
  input.channel_keys = {std::move(keys.s_enc), std::move(keys.s_mac), std::move(keys.s_rmac)};
  // No item asks for encryption, so this encrypts nothing; it is carried for completeness.
  input.payload_dek = std::move(static_dek);
  input.key_version = 0;  // the channel is open before the input is delivered
  return input;
}

}  // namespace vx::ulvo
