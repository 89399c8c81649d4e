/*
 * Simulates the fob's applet: it takes in personalization data block by block, then serves
 * certificates, identifiers and challenge signatures. process() picks a handler by class and
 * instruction. STORE DATA blocks build up DGIs in record_, with an unfinished one held in
 * pending_, and the closing block moves the lifecycle to FACTORY. The handlers for reading and
 * signing refuse to work before that state, and config_ can replace their answers with statuses,
 * other values or another key's signature.
 */
#include "vfob/fob_applet.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "class_byte.hpp"
#include "data_answer.hpp"
#include "ecdsa_p256.hpp"
#include "scp03_crypto.hpp"
#include "vfob/status_words.hpp"

namespace vfob {
namespace {

constexpr std::uint8_t kStoreData = 0xE2;
constexpr std::uint8_t kPostPersonalization = 0xDB;
constexpr std::uint8_t kGetData = 0xCA;
constexpr std::uint8_t kGetDataObjects = 0xCB;  // by tag list: the certificates
constexpr std::uint8_t kGeneralAuthenticate = 0x87;
constexpr std::uint16_t kSpidObject = 0x0009;
constexpr std::uint16_t kFesnObject = 0x000A;
constexpr std::uint16_t kCertificateFile = 0x3FFF;
constexpr std::uint8_t kEcdsaP256 = 0x11;  // GENERAL AUTHENTICATE P1, the algorithm
constexpr std::uint8_t kSigningKey = 0x9E;  // P2, the key
constexpr std::uint8_t kBlock = 0x00;
constexpr std::uint8_t kLastBlock = 0x80;
constexpr std::uint8_t kLongLength = 0xFF;  // the length follows in two bytes
constexpr std::size_t kShortLengthLimit = 254;

bool is_post_personalization_data(const std::vector<std::uint8_t>& data) {
  return data == std::vector<std::uint8_t>{0x0A, 0x01, 0x01} ||
         data == std::vector<std::uint8_t>{0x0B, 0x01, 0x01};
}

// Removes 80 00.. padding; false when the last block has no 80 marker.
bool remove_padding(std::vector<std::uint8_t>& plain) {
  // The distance from the end to the last nonzero byte is the number of padding zeros. A 32-byte
  // key is padded to 48 bytes with 80 and 15 zeros: 48 - 15 - 1 leaves 32. A distance of 16 or
  // more would put the marker in an earlier block.
  const auto last =
      std::find_if(plain.rbegin(), plain.rend(), [](std::uint8_t b) { return b != 0; });
  if (last == plain.rend() || *last != 0x80 ||
      static_cast<std::size_t>(last - plain.rbegin()) >= scp03::kBlockSize) {
    return false;
  }
  plain.resize(plain.size() - static_cast<std::size_t>(last - plain.rbegin()) - 1);
  return true;
}

std::optional<PrivateScalar> decrypt_private_key(const Aes128Key& dek,
                                                 const std::vector<std::uint8_t>& encrypted) {
  if (encrypted.empty() || encrypted.size() % scp03::kBlockSize != 0) return std::nullopt;
  std::vector<std::uint8_t> plain = scp03::cbc_decrypt(dek, scp03::Block{}, encrypted);
  std::optional<PrivateScalar> scalar;
  if (remove_padding(plain) && plain.size() == kPrivateScalarSize) {
    scalar.emplace();
    std::copy(plain.begin(), plain.end(), scalar->begin());
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  return scalar;
}

// 7C L { 81 L <challenge> 82 00 } with one-byte tags and lengths: the challenge, or nothing
// when the data say anything else.
std::optional<std::vector<std::uint8_t>> authentication_challenge(
    const std::vector<std::uint8_t>& data) {
  // The outer length must cover exactly the rest of the data. A 32-byte challenge comes as 7C 24
  // 81 20 <32 bytes> 82 00: 2 + 32 + 2 = 36, or 24 hex.
  if (data.size() < 2 || data[0] != 0x7C || data[1] != data.size() - 2) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> challenge;
  bool response_asked = false;
  for (std::size_t at = 2; at < data.size();) {
    // The first test must come first: it keeps the unsigned subtraction in the second from
    // wrapping.
    if (data.size() - at < 2 || data[at + 1] > data.size() - at - 2) return std::nullopt;
    const std::uint8_t tag = data[at];
    const std::size_t length = data[at + 1];
    const auto value = data.begin() + static_cast<std::ptrdiff_t>(at + 2);
    // Each tag is accepted once, in either order. A repeated tag, an empty challenge or an 82 with
    // a value spoils the whole template.
    if (tag == 0x81 && !challenge && length > 0) {
      challenge.emplace(value, value + static_cast<std::ptrdiff_t>(length));
    } else if (tag == 0x82 && !response_asked && length == 0) {
      response_asked = true;
    } else {
      return std::nullopt;
    }
    at += 2 + length;
  }
  if (!response_asked) return std::nullopt;
  return challenge;
}

// Le 00 or none: the value; another Le -> 6C <length>.
ResponseApdu answer_exact(const std::vector<std::uint8_t>& value, const CommandApdu& command) {
  // Unlike answer_data(), this refuses a longer Le too: for a 10-byte value, Le 0C gives 6C0A.
  if (command.ne && !command.ne_is_maximum() && *command.ne != value.size()) {
    return ResponseApdu::status(
        static_cast<std::uint16_t>(sw::kWrongLeBase | (value.size() & 0xFF)));
  }
  return {value, sw::kSuccess};
}

}  // namespace

// A fixed scalar that is nonzero and below the P-256 group order, so sign() accepts it and the
// signature is well formed but belongs to another key.
PrivateScalar wrong_signing_scalar() {
  PrivateScalar scalar{};
  scalar.fill(0x5A);
  return scalar;
}

LoadFile fob_load_file(const Aes128Key& dek, std::vector<std::uint8_t> fesn,
                       FobAppletConfig config) {
  LoadFile file;
  file.aid.assign(kFobPackageAid.begin(), kFobPackageAid.end());
  file.modules.emplace_back(kFobClassAid.begin(), kFobClassAid.end());
  // The closure owns copies of the key, the FESN and the config, so it can make instances after
  // the caller's arguments are gone.
  file.make_instance = [dek, fesn = std::move(fesn), config](
                           std::span<const std::uint8_t>,
                           std::span<const std::uint8_t> instance_aid) {
    return std::make_unique<FobApplet>(
        dek, std::vector<std::uint8_t>(instance_aid.begin(), instance_aid.end()), fesn, config);
  };
  return file;
}

const char* fob_lifecycle_name(FobLifecycle lifecycle) {
  switch (lifecycle) {
    case FobLifecycle::kSelectable:
      return "SELECTABLE";
    case FobLifecycle::kPersonalizing:
      return "PERSONALIZING";
    case FobLifecycle::kFactory:
      return "FACTORY";
  }
  return "unknown";
}

// Wipes the two keys held in clear. The private key DGI in record_.dgis keeps its value as
// received, still encrypted.
FobApplet::~FobApplet() {
  OPENSSL_cleanse(dek_.data(), dek_.size());
  if (record_.private_scalar) {
    OPENSSL_cleanse(record_.private_scalar->data(), record_.private_scalar->size());
  }
}

std::vector<std::uint8_t> FobApplet::aid() const { return instance_aid_; }

// Template 6F wraps one object, the AID under tag 84, hence the size plus 2: an 8-byte AID gives
// 6F 0A 84 08 and the AID.
std::vector<std::uint8_t> FobApplet::fci() const {
  const auto size = static_cast<std::uint8_t>(instance_aid_.size());
  std::vector<std::uint8_t> fci{0x6F, static_cast<std::uint8_t>(size + 2), 0x84, size};
  fci.insert(fci.end(), instance_aid_.begin(), instance_aid_.end());
  return fci;
}

void FobApplet::on_select() { restart_sequence(); }

void FobApplet::on_deselect() { restart_sequence(); }

// Drops the block count and a half-received DGI, so a new selection starts again at block 00.
// Completed DGIs, the private scalar and the lifecycle survive.
void FobApplet::restart_sequence() {
  record_.blocks_received = 0;
  pending_.reset();
}

std::optional<ResponseApdu> FobApplet::process(const CommandApdu& command,
                                               const CardManagerState& state) {
  if (is_proprietary_class(command.cla) && command.ins == kStoreData) {
    return store_data(command, state);
  }
  if (!is_interindustry_class(command.cla)) return std::nullopt;
  switch (command.ins) {
    case kPostPersonalization:
      return post_personalization(command);
    case kGetDataObjects:
      return read_certificate(command);
    case kGetData:
      return get_data(command);
    case kGeneralAuthenticate:
      return general_authenticate(command);
    default:
      return std::nullopt;
  }
}

ResponseApdu FobApplet::store_data(const CommandApdu& command, const CardManagerState& state) {
  // The session is checked before the state and the state before P1, so the first failure decides
  // the status. In FACTORY neither a block nor a second close gets through, so no command here
  // leads back out of it.
  if (!state.secure_session_open || !state.command_secured) {
    return ResponseApdu::status(sw::kSecurityNotSatisfied);
  }
  if (record_.lifecycle == FobLifecycle::kFactory) {
    return ResponseApdu::status(sw::kConditionsNotSatisfied);
  }
  if (command.p1 == kBlock) return store_block(command);
  if (command.p1 == kLastBlock) return close_personalization(command);
  return ResponseApdu::status(sw::kIncorrectP1P2);
}

ResponseApdu FobApplet::store_block(const CommandApdu& command) {
  // P2 must equal the number of blocks accepted since the last selection, so a skipped or repeated
  // block is refused.
  if (command.p2 != record_.blocks_received) return ResponseApdu::status(sw::kIncorrectP1P2);
  const auto refuse = [] { return ResponseApdu::status(sw::kWrongData); };
  const std::vector<std::uint8_t>& data = command.data;
  if (data.empty()) return refuse();

  // Work on a copy: a refused block leaves the applet as it was.
  PendingDgi dgi;
  std::size_t at = 0;
  if (pending_) {
    dgi = *pending_;
  } else {
    if (data.size() < 3) return refuse();
    dgi.tag = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    dgi.length = data[2];
    at = 3;
    if (data[2] == kLongLength) {
      if (data.size() < 5) return refuse();
      // FF 01 90 announces 400 bytes. FF 00 80 is refused, since 128 belongs in the short form.
      dgi.length = static_cast<std::size_t>(data[3]) << 8 | data[4];
      if (dgi.length <= kShortLengthLimit) return refuse();  // fits the one-byte form
      at = 5;
    }
  }
  // Cannot wrap, because a pending value is shorter than its length and a new one is empty. For
  // 400 bytes, a 255-byte first block brings 250 after its 5-byte header, and 150 are still
  // missing.
  const std::size_t missing = dgi.length - dgi.value.size();
  const std::size_t here = data.size() - at;
  if (here > missing) return refuse();  // a second DGI in the same block
  dgi.value.insert(dgi.value.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.end());

  if (dgi.value.size() < dgi.length) {
    pending_ = std::move(dgi);
  } else {
    // The key can be decrypted only when the DGI is complete. A refusal returns before pending_
    // and the block count change, so the final block can be sent again under the same P2.
    if (dgi.tag == kPrivateKeyDgi) {
      auto scalar = decrypt_private_key(dek_, dgi.value);
      if (!scalar) return refuse();
      // A key sent again replaces the earlier one, whose bytes are wiped first.
      if (record_.private_scalar) {
        OPENSSL_cleanse(record_.private_scalar->data(), record_.private_scalar->size());
      }
      record_.private_scalar = scalar;
      OPENSSL_cleanse(scalar->data(), scalar->size());
    }
    record_.dgis.push_back({dgi.tag, std::move(dgi.value)});
    pending_.reset();
  }
  ++record_.blocks_received;
  record_.lifecycle = FobLifecycle::kPersonalizing;
  return ResponseApdu::status(sw::kSuccess);
}

ResponseApdu FobApplet::close_personalization(const CommandApdu& command) {
  if (!command.data.empty()) return ResponseApdu::status(sw::kWrongLength);
  // One past the last block number: after blocks 00 and 01, the close carries 02.
  if (command.p2 != record_.blocks_received) return ResponseApdu::status(sw::kIncorrectP1P2);
  if (pending_) return ResponseApdu::status(sw::kWrongData);
  record_.lifecycle = FobLifecycle::kFactory;
  return ResponseApdu::status(sw::kSuccess);
}

ResponseApdu FobApplet::post_personalization(const CommandApdu& command) {
  if (command.p1 != 0x00 || command.p2 != 0x00) return ResponseApdu::status(sw::kIncorrectP1P2);
  if (record_.lifecycle != FobLifecycle::kFactory) {
    return ResponseApdu::status(sw::kConditionsNotSatisfied);
  }
  if (!is_post_personalization_data(command.data)) return ResponseApdu::status(sw::kWrongData);
  record_.post_personalization.push_back(command.data);
  return ResponseApdu::status(sw::kSuccess);
}

// Searches from the back, so the latest DGI wins when a tag was stored twice. The pointer leads
// into record_.dgis and may dangle once another DGI is added.
const Dgi* FobApplet::stored(std::uint16_t tag) const {
  const auto last = std::find_if(record_.dgis.rbegin(), record_.dgis.rend(),
                                 [tag](const Dgi& dgi) { return dgi.tag == tag; });
  return last == record_.dgis.rend() ? nullptr : &*last;
}

ResponseApdu FobApplet::read_certificate(const CommandApdu& command) const {
  if ((command.p1 << 8 | command.p2) != kCertificateFile) {
    return ResponseApdu::status(sw::kIncorrectP1P2);
  }
  if (record_.lifecycle != FobLifecycle::kFactory) {
    return ResponseApdu::status(sw::kConditionsNotSatisfied);
  }
  // 5C 03 5F C1 0n: the tag list naming one object.
  const auto& data = command.data;
  if (data.size() != 5 || data[0] != 0x5C || data[1] != 0x03 || data[2] != 0x5F ||
      data[3] != 0xC1) {
    return ResponseApdu::status(sw::kWrongData);
  }
  // Objects count from 1 and the arrays from 0, so 5F C1 02 reads entry 1. The range test has to
  // precede the lookups.
  const std::size_t n = data[4];
  if (n < 1 || n > kCertificateCount) return ResponseApdu::status(sw::kReferencedDataNotFound);
  // A configured status wins even when no certificate is stored; the override further down needs a
  // stored one.
  if (const auto status = config_.certificate_status[n - 1]) return ResponseApdu::status(*status);
  const Dgi* certificate = stored(kCertificateDgis[n - 1]);
  if (!certificate) return ResponseApdu::status(sw::kReferencedDataNotFound);
  const auto& value = config_.certificate_override[n - 1].value_or(certificate->value);
  const std::size_t size = value.size();
  // A missing Le counts as 256, so in this mode a 200-byte certificate read without Le gets 6CC8.
  // From 256 bytes up the length no longer fits the status byte and the check is skipped.
  if (config_.certificate_exact_le && size < 256 && command.ne.value_or(256) != size) {
    return ResponseApdu::status(static_cast<std::uint16_t>(sw::kWrongLeBase | size));
  }
  return {value, sw::kSuccess};  // the card manager cuts it to the buffer
}

ResponseApdu FobApplet::get_data(const CommandApdu& command) const {
  const int object = command.p1 << 8 | command.p2;
  if (object != kSpidObject && object != kFesnObject) {
    return ResponseApdu::status(sw::kReferencedDataNotFound);
  }
  if (record_.lifecycle != FobLifecycle::kFactory) {
    return ResponseApdu::status(sw::kConditionsNotSatisfied);
  }
  if (!command.data.empty()) return ResponseApdu::status(sw::kWrongLength);
  if (object == kFesnObject) {
    if (fesn_.empty()) return ResponseApdu::status(sw::kReferencedDataNotFound);
    return answer_exact(fesn_, command);
  }
  if (config_.spid_status) return ResponseApdu::status(*config_.spid_status);
  const Dgi* spid = stored(kSpidDgi);
  if (!spid) return ResponseApdu::status(sw::kReferencedDataNotFound);
  return answer_exact(config_.spid_override.value_or(spid->value), command);
}

ResponseApdu FobApplet::general_authenticate(const CommandApdu& command) const {
  if (command.p1 != kEcdsaP256 || command.p2 != kSigningKey) {
    return ResponseApdu::status(sw::kIncorrectP1P2);
  }
  if (record_.lifecycle != FobLifecycle::kFactory) {
    return ResponseApdu::status(sw::kConditionsNotSatisfied);
  }
  const auto challenge = authentication_challenge(command.data);
  if (!challenge) return ResponseApdu::status(sw::kWrongData);
  // Needed in the wrong-key mode too, although the stored scalar is not used there.
  if (!record_.private_scalar) return ResponseApdu::status(sw::kConditionsNotSatisfied);

  PrivateScalar key = config_.ga_answer == GaAnswer::kWrongKey ? wrong_signing_scalar()
                                                                : *record_.private_scalar;
  // Wipes the local key copy on every way out, including an exception from sign().
  struct Wipe {
    PrivateScalar& key;
    ~Wipe() { OPENSSL_cleanse(key.data(), key.size()); }
  } const wipe{key};
  // A scalar OpenSSL refuses throws: the card manager answers 6F00.
  const ecdsa::Signature signature = ecdsa::sign(key, *challenge);
  if (config_.ga_answer == GaAnswer::kSignatureOnly) {
    return answer_data({signature.begin(), signature.end()}, command);
  }
  // Dynamic authentication template 7C holding the response 82 (r then s).
  std::vector<std::uint8_t> answer{0x7C, 0x42, 0x82, 0x40};
  // 40 hex is the 64-byte signature, and 42 adds the inner tag and length. The whole answer is 68
  // bytes, so an Le of 40 gets 6C44.
  answer.insert(answer.end(), signature.begin(), signature.end());
  return answer_data(std::move(answer), command);
}

}  // namespace vfob
