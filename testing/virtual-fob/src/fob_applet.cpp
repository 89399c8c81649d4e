#include "vfob/fob_applet.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "class_byte.hpp"
#include "scp03_crypto.hpp"
#include "vfob/status_words.hpp"

namespace vfob {
namespace {

constexpr std::uint8_t kStoreData = 0xE2;
constexpr std::uint8_t kPostPersonalization = 0xDB;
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

}  // namespace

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

FobApplet::~FobApplet() {
  OPENSSL_cleanse(dek_.data(), dek_.size());
  if (record_.private_scalar) {
    OPENSSL_cleanse(record_.private_scalar->data(), record_.private_scalar->size());
  }
}

std::vector<std::uint8_t> FobApplet::aid() const {
  return {kFobAppletAid.begin(), kFobAppletAid.end()};
}

std::vector<std::uint8_t> FobApplet::fci() const {
  std::vector<std::uint8_t> fci{0x6F, 0x0A, 0x84, 0x08};
  fci.insert(fci.end(), kFobAppletAid.begin(), kFobAppletAid.end());
  return fci;
}

void FobApplet::on_select() { restart_sequence(); }

void FobApplet::on_deselect() { restart_sequence(); }

void FobApplet::restart_sequence() {
  record_.blocks_received = 0;
  pending_.reset();
}

std::optional<ResponseApdu> FobApplet::process(const CommandApdu& command,
                                               const CardManagerState& state) {
  if (is_proprietary_class(command.cla) && command.ins == kStoreData) {
    return store_data(command, state);
  }
  if (is_interindustry_class(command.cla) && command.ins == kPostPersonalization) {
    return post_personalization(command);
  }
  return std::nullopt;
}

ResponseApdu FobApplet::store_data(const CommandApdu& command, const CardManagerState& state) {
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
      dgi.length = static_cast<std::size_t>(data[3]) << 8 | data[4];
      if (dgi.length <= kShortLengthLimit) return refuse();  // fits the one-byte form
      at = 5;
    }
  }
  const std::size_t missing = dgi.length - dgi.value.size();
  const std::size_t here = data.size() - at;
  if (here > missing) return refuse();  // a second DGI in the same block
  dgi.value.insert(dgi.value.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.end());

  if (dgi.value.size() < dgi.length) {
    pending_ = std::move(dgi);
  } else {
    if (dgi.tag == kPrivateKeyDgi) {
      auto scalar = decrypt_private_key(dek_, dgi.value);
      if (!scalar) return refuse();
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

}  // namespace vfob
