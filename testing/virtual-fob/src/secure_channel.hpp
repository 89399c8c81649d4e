// SecureChannel: the card side of one SCP03 session: session keys, host authentication,
// C-MAC checking with chaining, and command decryption. Keys are wiped when it ends.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "scp03_crypto.hpp"
#include "vfob/apdu.hpp"
#include "vfob/card_manager_config.hpp"

namespace vfob {

class SecureChannel {
 public:
  enum class State { kClosed, kPending, kOpen };

  SecureChannel() = default;
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;
  ~SecureChannel() { end(); }

  // INITIALIZE UPDATE accepted: ends any session, derives the session keys from the static
  // keys and both challenges and waits for EXTERNAL AUTHENTICATE. Returns the card
  // cryptogram.
  std::array<std::uint8_t, 8> begin(const StaticKeys& keys,
                                    std::span<const std::uint8_t, 8> host_challenge,
                                    std::span<const std::uint8_t, 8> card_challenge);

  // EXTERNAL AUTHENTICATE while pending. 9000 opens the session at level P1; anything else
  // (6A86 level or P2, 6700 length, 6982 cryptogram or MAC) ends it.
  std::uint16_t authenticate(const CommandApdu& command);

  // A command of an open session whose level has C-MAC: checks and strips the MAC (6982 when
  // missing or wrong), decrypts the data at C-DECRYPTION (6982 for a length that is not whole
  // blocks or bad padding) and clears CLA bit 04. On failure the session has ended.
  std::expected<CommandApdu, std::uint16_t> unwrap(const CommandApdu& command);

  void end();

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] std::uint8_t level() const { return state_ == State::kOpen ? level_ : 0; }

 private:
  // CMAC(S-MAC, chaining | CLA INS P1 P2 Lc | data), Lc counting the 8 MAC bytes.
  scp03::Block command_mac(const CommandApdu& command, std::span<const std::uint8_t> data) const;
  std::expected<std::vector<std::uint8_t>, std::uint16_t> decrypt(
      std::span<const std::uint8_t> data);

  State state_ = State::kClosed;
  std::uint8_t level_ = 0;
  scp03::Block s_enc_{};
  scp03::Block s_mac_{};
  scp03::Block s_rmac_{};  // derived for completeness: this card sends no R-MAC
  scp03::Block chaining_{};
  scp03::Block host_cryptogram_{};  // first 8 bytes used
  std::uint64_t encryption_counter_ = 0;
};

}  // namespace vfob
