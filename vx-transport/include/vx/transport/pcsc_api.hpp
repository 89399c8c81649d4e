// The one seam between the station and the PC/SC service. Every PC/SC call the station
// makes goes through `PcscApi`; the pcsc-lite binding (WinSCard on Windows) is one
// implementation, the in-process simulator used by tests and benchmarks is another.
//
// The interface speaks the WinSCard conventions on every platform: result codes are the
// 32-bit SCARD_* values, the raw protocol is 0x10000. Platform differences stay inside the
// binding. Waiting done by the transport layer (retry pauses, monitor back-off) also goes
// through the backend, so a simulated backend can run in virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vx::transport {

using PcscCode = std::uint32_t;
using PcscContext = std::uintptr_t;
using PcscCard = std::uintptr_t;

namespace pcsc {
inline constexpr PcscCode kSuccess = 0x00000000;
inline constexpr PcscCode kCancelled = 0x80100002;
inline constexpr PcscCode kInvalidHandle = 0x80100003;
inline constexpr PcscCode kInvalidParameter = 0x80100004;
inline constexpr PcscCode kNoMemory = 0x80100006;
inline constexpr PcscCode kInsufficientBuffer = 0x80100008;
inline constexpr PcscCode kUnknownReader = 0x80100009;
inline constexpr PcscCode kTimeout = 0x8010000A;
inline constexpr PcscCode kSharingViolation = 0x8010000B;
inline constexpr PcscCode kNoSmartcard = 0x8010000C;
inline constexpr PcscCode kNotReady = 0x80100010;
inline constexpr PcscCode kReaderUnavailable = 0x80100017;
inline constexpr PcscCode kNoService = 0x8010001D;
inline constexpr PcscCode kServiceStopped = 0x8010001E;
inline constexpr PcscCode kCommError = 0x80100013;
inline constexpr PcscCode kNoReadersAvailable = 0x8010002E;
inline constexpr PcscCode kUnpoweredCard = 0x80100067;
inline constexpr PcscCode kResetCard = 0x80100068;
inline constexpr PcscCode kRemovedCard = 0x80100069;

inline constexpr std::uint32_t kScopeUser = 0;
inline constexpr std::uint32_t kShareShared = 2;
inline constexpr std::uint32_t kProtocolT0 = 0x1;
inline constexpr std::uint32_t kProtocolT1 = 0x2;
inline constexpr std::uint32_t kProtocolRaw = 0x10000;
inline constexpr std::uint32_t kLeaveCard = 0;
inline constexpr std::uint32_t kResetCardDisposition = 1;
inline constexpr std::uint32_t kAttrAtrString = 0x00090303;
// The status-change timeout meaning "wait without limit".
inline constexpr std::uint32_t kInfiniteTimeout = 0xFFFFFFFF;
// The pseudo reader whose event state changes when a reader is attached or removed; its
// upper 16 bits count those events.
inline constexpr const char* kPnpNotification = R"(\\?PnP?\Notification)";

inline constexpr std::uint32_t kStateUnaware = 0x0000;
inline constexpr std::uint32_t kStateIgnore = 0x0001;
inline constexpr std::uint32_t kStateChanged = 0x0002;
inline constexpr std::uint32_t kStateUnknown = 0x0004;
inline constexpr std::uint32_t kStateUnavailable = 0x0008;
inline constexpr std::uint32_t kStateEmpty = 0x0010;
inline constexpr std::uint32_t kStatePresent = 0x0020;
inline constexpr std::uint32_t kStateExclusive = 0x0080;
inline constexpr std::uint32_t kStateInUse = 0x0100;
inline constexpr std::uint32_t kStateMute = 0x0200;

// The largest response PC/SC can deliver (extended APDU maximum).
inline constexpr std::uint32_t kMaxResponse = 65548;
}  // namespace pcsc

// One entry of a status-change wait. `reader` never contains a NUL byte.
struct PcscReaderState {
  std::string reader;
  std::uint32_t current_state = pcsc::kStateUnaware;
  std::uint32_t event_state = 0;
};

class PcscApi {
 public:
  virtual ~PcscApi() = default;

  virtual PcscCode establish_context(std::uint32_t scope, PcscContext& context) = 0;
  virtual PcscCode release_context(PcscContext context) = 0;
  // The reader multi-string (names separated by NUL, ended by an empty name). With a null
  // buffer, `length` receives the size needed; otherwise `length` is the buffer's size on
  // entry and the number of bytes written on return.
  virtual PcscCode list_readers(PcscContext context, char* buffer, std::uint32_t& length) = 0;
  virtual PcscCode connect(PcscContext context, const char* reader, std::uint32_t share_mode,
                           std::uint32_t preferred_protocols, PcscCard& card,
                           std::uint32_t& active_protocol) = 0;
  virtual PcscCode reconnect(PcscCard card, std::uint32_t share_mode,
                             std::uint32_t preferred_protocols, std::uint32_t initialization,
                             std::uint32_t& active_protocol) = 0;
  virtual PcscCode disconnect(PcscCard card, std::uint32_t disposition) = 0;
  // `protocol` selects the send PCI (T0, T1 or raw). `receive_length` is the buffer's size
  // on entry and the response length on return.
  virtual PcscCode transmit(PcscCard card, std::uint32_t protocol, const std::uint8_t* send,
                            std::uint32_t send_length, std::uint8_t* receive,
                            std::uint32_t& receive_length) = 0;
  // With a null buffer, `length` receives the attribute's size.
  virtual PcscCode get_attrib(PcscCard card, std::uint32_t attribute, std::uint8_t* buffer,
                              std::uint32_t& length) = 0;
  virtual PcscCode get_status_change(PcscContext context, std::uint32_t timeout_ms,
                                     std::span<PcscReaderState> states) = 0;
  // Ends a get_status_change blocked on `context` (it answers kCancelled); callable from any
  // thread. Like the service, a cancel while no wait runs on the context does nothing.
  virtual PcscCode cancel(PcscContext context) = 0;
  // The card for this handle alone until end_transaction (or disconnect): other handles'
  // commands are refused meanwhile, and their begin_transaction waits for it.
  virtual PcscCode begin_transaction(PcscCard card) = 0;
  virtual PcscCode end_transaction(PcscCard card, std::uint32_t disposition) = 0;

  // Every pause of the transport layer (retry gaps, monitor back-off) goes through here.
  virtual void sleep_for(std::chrono::milliseconds duration);
};

// The process-wide backend: pcsc-lite unless one was installed. Sessions keep the backend
// they were opened with.
[[nodiscard]] std::shared_ptr<PcscApi> pcsc_backend();
// Replaces the process-wide backend (tests, benchmarks); nullptr restores pcsc-lite.
void set_pcsc_backend(std::shared_ptr<PcscApi> backend);
[[nodiscard]] std::shared_ptr<PcscApi> make_pcsclite_backend();

// "0x8010000B"
[[nodiscard]] std::string pcsc_code_hex(PcscCode code);
// The standard PC/SC description of a result code ("Sharing violation.").
[[nodiscard]] std::string pcsc_describe(PcscCode code);

}  // namespace vx::transport
