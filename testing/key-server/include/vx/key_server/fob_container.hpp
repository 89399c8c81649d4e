// One fob's crypto container: a fresh fob key and device certificate, the session keys of
// the fob's INITIALIZE UPDATE exchange, the private key encrypted for the card, the fob's
// identifiers, all encrypted under the container key and signed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "vx/key_server/bytes.hpp"
#include "vx/key_server/extra_data.hpp"
#include "vx/key_server/fob_pki.hpp"
#include "vx/key_server/scp03.hpp"
#include "vx/key_server/signing_key.hpp"

namespace vx::key_server {

// Payload field positions.
enum FieldPosition : std::size_t {
  kFieldUid = 0,
  kFieldFesn = 1,
  kFieldSpid = 2,
  kFieldAuthenticated = 3,
  kFieldSEnc = 4,
  kFieldSMac = 5,
  kFieldSRmac = 6,
  kFieldHostCryptogram = 7,
  kFieldPrivateKey = 8,
  kFieldDeviceCert = 9,
  kFieldIrk = 10,
  kFieldIcaCert = 11,
  kFieldRootCert = 12,
  kFieldCount = 13,
};

// How the private key field is made.
enum class PrivateKeyBlob {
  kNormal,        // scalar || 80 00.. (48 bytes), AES-128-CBC under the DEK, zero IV
  kWrongDek,      // the same under another key: no valid padding after decryption
  kPaddingAt31,   // 31 scalar bytes, then 80 and 16 zeros: valid padding, wrong place
  kShort,         // only the first 32 encrypted bytes
};

// What a container carries wrong on purpose, and layout choices.
struct ContainerFaults {
  bool bad_signature = false;       // one bit of the signature flipped
  bool wrong_session_keys = false;  // keys (and host cryptogram) from other static keys
  bool wrong_payload_key = false;   // payload encrypted under another key
  PrivateKeyBlob private_key = PrivateKeyBlob::kNormal;
  SignatureForm signature_form = SignatureForm::kPkcs1;
  std::uint8_t checksum_algorithm = 0;
  std::size_t field_count = kFieldCount;  // fewer drops the last fields
  std::size_t unknown_fields = 0;         // extra fields after the known ones
};

struct ContainerMaterials {
  const StaticKeys* keys = nullptr;
  const Secret* container_key = nullptr;
  const SigningKey* signer = nullptr;
  const FobPki* pki = nullptr;
  std::string cid;                 // at most 64 characters, also the header's CID
  std::uint16_t type_word = 0;     // header word at 21
  std::uint32_t sequence = 0;      // header word after the checksum
};

struct BuiltContainer {
  Bytes bytes;
  std::string fesn;
  std::string spid;
};

// The FESN the key server assigns: the last ten decimal digits of the UID read as one
// big-endian number, zero-padded to ten.
[[nodiscard]] std::string fesn_for_uid(ByteView uid);
// The SPID: 40 lower-case hex digits, SHA-1 over "vx-spid:" and the UID in hex.
[[nodiscard]] std::string spid_for_uid(ByteView uid);

[[nodiscard]] std::expected<BuiltContainer, std::string> build_fob_container(const FobRequest& request,
                                                                             const ContainerMaterials& materials,
                                                                             const ContainerFaults& faults);

}  // namespace vx::key_server
