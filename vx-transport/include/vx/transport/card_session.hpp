// One connected card, owned by one thread: connecting with the sharing-violation retry,
// exchanging APDUs with the fixed retry policy, warm reset, and the UID and ATR reads.
// Dropping a session leaves the card powered (SCARD_LEAVE_CARD) and releases its context.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vx/base/bytes.hpp"
#include "vx/transport/apdu.hpp"
#include "vx/transport/errors.hpp"
#include "vx/transport/exchange.hpp"
#include "vx/transport/pcsc_api.hpp"

namespace vx::transport {

enum class Protocol : std::uint8_t { T0, T1, Raw };

// SCARD_PROTOCOL_RAW (0x10000) → Raw, T1 (2) → T1, anything else → T0.
[[nodiscard]] Protocol protocol_from_pcsc(std::uint32_t active_protocol);

inline constexpr int kConnectCalls = 5;
inline constexpr int kTransmitAttempts = 3;
inline constexpr std::chrono::milliseconds kSharingViolationPause{200};
inline constexpr std::chrono::milliseconds kTransmitRetryPause{100};
inline constexpr std::chrono::milliseconds kConnectRetryGap{50};
inline constexpr std::chrono::milliseconds kConnectRetryPause{200};

class CardSession {
 public:
  // Connects on the process-wide backend.
  [[nodiscard]] static std::expected<CardSession, ReaderError> connect(std::string_view reader);
  [[nodiscard]] static std::expected<CardSession, ReaderError> connect(std::shared_ptr<PcscApi> api,
                                                                       std::string_view reader);
  // `attempts` connects, 50 ms + 200 ms apart; the error is the last failure's text.
  [[nodiscard]] static std::expected<CardSession, std::string> connect_with_retry(
      std::string_view reader, int attempts);
  [[nodiscard]] static std::expected<CardSession, std::string> connect_with_retry(
      std::shared_ptr<PcscApi> api, std::string_view reader, int attempts);

  CardSession(const CardSession&) = delete;
  CardSession& operator=(const CardSession&) = delete;
  CardSession(CardSession&& other) noexcept;
  CardSession& operator=(CardSession&& other) noexcept;
  ~CardSession();

  // Up to three attempts; retried only when PC/SC fails or fewer than two bytes arrive,
  // never because of a status word.
  [[nodiscard]] std::expected<ResponseApdu, TransportError> transmit_bytes(ByteView command);
  [[nodiscard]] std::expected<ResponseApdu, TransportError> transmit(const CommandApdu& command);
  // `transmit` as an Exchange, for protocol code; the session must outlive it.
  [[nodiscard]] Exchange exchange() {
    return [this](const CommandApdu& command) { return transmit(command); };
  }
  // Warm reset keeping the connection (SCardReconnect with SCARD_RESET_CARD).
  [[nodiscard]] std::expected<void, TransportError> cold_reset();
  // The contactless chip UID through the PC/SC pseudo-APDU FF CA 00 00 00.
  [[nodiscard]] std::expected<Bytes, TransportError> read_uid();
  // The ATR, or "get attr len failed" / "get attr failed".
  [[nodiscard]] std::expected<Bytes, std::string> read_atr();
  // Keeps every other connection's commands off the card until end_transaction or the end
  // of the session, so a multi-command sequence is never interleaved. Waits while another
  // connection holds the card.
  [[nodiscard]] std::expected<void, TransportError> begin_transaction();
  // Leaves the card as it is; nothing when no transaction is open.
  void end_transaction();

  [[nodiscard]] Protocol protocol() const { return protocol_; }

 private:
  CardSession(std::shared_ptr<PcscApi> api, PcscContext context, PcscCard card, Protocol protocol)
      : api_(std::move(api)), context_(context), card_(card), protocol_(protocol) {}
  void release();

  std::shared_ptr<PcscApi> api_;
  PcscContext context_ = 0;
  PcscCard card_ = 0;
  Protocol protocol_ = Protocol::T0;
  bool in_transaction_ = false;
};

}  // namespace vx::transport
