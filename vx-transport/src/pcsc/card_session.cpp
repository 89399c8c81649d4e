/*
 * Opens a shared connection to a card through a PcscApi, exchanges APDUs over it and closes it
 * again. A session owns one context and one card handle, and a non-null api_ marks that ownership:
 * moving clears it in the source, and release() gives both handles back once. connect() records
 * the negotiated protocol, transmit_bytes() sends with it, and cold_reset() replaces it, since a
 * reset may settle on another.
 */
#include "vx/transport/card_session.hpp"

#include <memory>
#include <string>
#include <vector>

#include "vx/base/log.hpp"

namespace vx::transport {
namespace {

constexpr std::string_view kLog = "vx_transport::pcsc";
// No ATR comes near this; a larger length is a broken reply, not a buffer to allocate.
constexpr std::uint32_t kMaxAttributeLength = 65536;

}  // namespace

// Any value other than raw or T1 is taken as T0, including 0.
Protocol protocol_from_pcsc(std::uint32_t active_protocol) {
  if (active_protocol == pcsc::kProtocolRaw) return Protocol::Raw;
  if (active_protocol == pcsc::kProtocolT1) return Protocol::T1;
  return Protocol::T0;
}

namespace {

std::uint32_t protocol_to_pcsc(Protocol protocol) {
  switch (protocol) {
    case Protocol::Raw: return pcsc::kProtocolRaw;
    case Protocol::T1: return pcsc::kProtocolT1;
    case Protocol::T0: return pcsc::kProtocolT0;
  }
  // Reached only by a value outside the enumerators; T0 is the fallback here as in
  // protocol_from_pcsc().
  return pcsc::kProtocolT0;
}

}  // namespace

std::expected<CardSession, ReaderError> CardSession::connect(std::string_view reader) {
  return connect(pcsc_backend(), reader);
}

// Until the session object exists nothing else owns the context, so each failure after
// establish_context() must release it before returning.
std::expected<CardSession, ReaderError> CardSession::connect(std::shared_ptr<PcscApi> api,
                                                             std::string_view reader) {
  PcscContext context = 0;
  if (const PcscCode rv = api->establish_context(pcsc::kScopeUser, context); rv != pcsc::kSuccess) {
    return std::unexpected(ReaderError::service("establish context: " + pcsc_code_hex(rv), rv));
  }
  // c_str() ends at the first NUL, so without this check a name holding "A", NUL, "B" would
  // connect to reader "A".
  if (reader.find('\0') != std::string_view::npos) {
    api->release_context(context);
    return std::unexpected(ReaderError::service("invalid reader name"));
  }
  const std::string name(reader);
  PcscCard card = 0;
  std::uint32_t active = 0;
  PcscCode rv = pcsc::kSuccess;
  // Only a sharing violation is worth another call, as the other program may let go of the card;
  // success or any other error leaves the loop at once.
  for (int call = 0; call < kConnectCalls; ++call) {
    rv = api->connect(context, name.c_str(), pcsc::kShareShared,
                      pcsc::kProtocolT0 | pcsc::kProtocolT1, card, active);
    if (rv != pcsc::kSharingViolation) break;
    log::debug(kLog, "connect: sharing violation on call {}, waiting", call + 1);
    api->sleep_for(kSharingViolationPause);
  }
  if (rv != pcsc::kSuccess) {
    api->release_context(context);
    return std::unexpected(ReaderError::service("connect: " + pcsc_code_hex(rv), rv));
  }
  // The session takes over both handles here, and from now on its destructor releases them.
  return CardSession(std::move(api), context, card, protocol_from_pcsc(active));
}

std::expected<CardSession, std::string> CardSession::connect_with_retry(std::string_view reader,
                                                                        int attempts) {
  return connect_with_retry(pcsc_backend(), reader, attempts);
}

std::expected<CardSession, std::string> CardSession::connect_with_retry(std::shared_ptr<PcscApi> api,
                                                                        std::string_view reader,
                                                                        int attempts) {
  // This text is returned when attempts is zero or negative, because the loop then never runs.
  // Otherwise the last failure replaces it.
  std::string last = ReaderError::no_readers().text();
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Comes on top of the pause that closed the previous pass, so two attempts are
    // kConnectRetryPause plus kConnectRetryGap apart.
    if (attempt > 1) api->sleep_for(kConnectRetryGap);
    auto session = connect(api, reader);
    if (session) return std::move(*session);
    last = session.error().text();
    log::warn(kLog, "connect attempt {}/{} failed: {}", attempt, attempts, last);
    api->sleep_for(kConnectRetryPause);
  }
  return std::unexpected(last);
}

CardSession::CardSession(CardSession&& other) noexcept
    : api_(std::move(other.api_)),
      context_(other.context_),
      card_(other.card_),
      protocol_(other.protocol_),
      in_transaction_(other.in_transaction_) {
  // The source still holds copies of the handle numbers, but with a null api_ its release()
  // returns early and cannot close what now belongs to this session.
  other.api_.reset();
  other.in_transaction_ = false;
}

CardSession& CardSession::operator=(CardSession&& other) noexcept {
  if (this != &other) {
    // The card held so far must be given back before its handles are overwritten. The self check
    // above matters for the same reason: releasing first would close the session being assigned.
    release();
    api_ = std::move(other.api_);
    context_ = other.context_;
    card_ = other.card_;
    protocol_ = other.protocol_;
    in_transaction_ = other.in_transaction_;
    other.api_.reset();
    other.in_transaction_ = false;
  }
  return *this;
}

CardSession::~CardSession() { release(); }

// Undoes the setup in reverse: the transaction needs the card handle, and the card handle needs
// the context. Resetting api_ last makes a second call do nothing.
void CardSession::release() {
  if (!api_) return;
  end_transaction();
  api_->disconnect(card_, pcsc::kLeaveCard);
  api_->release_context(context_);
  api_.reset();
}

// Retries cover a failed transmit call and a reply that does not parse. A parsed reply is returned
// whatever its status word says, so callers such as read_uid() must check the status themselves.
// The error carries only the last failure.
std::expected<ResponseApdu, TransportError> CardSession::transmit_bytes(ByteView command) {
  // Command bytes are not logged here: they can carry key material (an IRK goes out MACed,
  // not encrypted). The provisioning trace records exchanges with such values blanked.
  std::string last_failure;
  for (int attempt = 1; attempt <= kTransmitAttempts; ++attempt) {
    // A fresh buffer per attempt, large enough for any response; not zero-filled, since
    // only the bytes the service reports are read.
    const auto receive = std::make_unique_for_overwrite<std::uint8_t[]>(pcsc::kMaxResponse);
    // Capacity on the way in, received count on the way out. It is set again for each attempt, or
    // a short reply would shrink the room offered to the next one.
    std::uint32_t length = pcsc::kMaxResponse;
    const PcscCode rv = api_->transmit(card_, protocol_to_pcsc(protocol_), command.data(),
                                       static_cast<std::uint32_t>(command.size()), receive.get(), length);
    if (rv != pcsc::kSuccess) {
      last_failure = "SCardTransmit failed: " + pcsc_code_hex(rv);
    } else {
      // Keeps the view inside the allocated buffer whatever count a backend reports.
      if (length > pcsc::kMaxResponse) length = pcsc::kMaxResponse;
      auto response = parse_response(ByteView(receive.get(), length));
      if (response) return std::move(*response);
      last_failure = response.error().text();
    }
    log::warn(kLog, "transmit attempt {}/{} failed: {}", attempt, kTransmitAttempts, last_failure);
    if (attempt < kTransmitAttempts) api_->sleep_for(kTransmitRetryPause);
  }
  return std::unexpected(TransportError::io(last_failure));
}

std::expected<ResponseApdu, TransportError> CardSession::transmit(const CommandApdu& command) {
  auto encoded = encode(command);
  // A command that cannot be encoded is reported as an I/O error without anything being sent.
  if (!encoded) return std::unexpected(TransportError::io(encoded.error().text()));
  return transmit_bytes(*encoded);
}

// Resets the card while keeping the same handle. protocol_ changes only on success, and later
// transmits depend on it matching what was negotiated.
std::expected<void, TransportError> CardSession::cold_reset() {
  std::uint32_t active = 0;
  const PcscCode rv = api_->reconnect(card_, pcsc::kShareShared, pcsc::kProtocolT0 | pcsc::kProtocolT1,
                                      pcsc::kResetCardDisposition, active);
  if (rv != pcsc::kSuccess) {
    return std::unexpected(TransportError::io("SCardReconnect(RESET) failed: " + pcsc_code_hex(rv)));
  }
  protocol_ = protocol_from_pcsc(active);
  return {};
}

std::expected<void, TransportError> CardSession::begin_transaction() {
  // Transactions do not nest: a second begin succeeds without a call, and a single
  // end_transaction() closes it.
  if (in_transaction_) return {};
  const PcscCode rv = api_->begin_transaction(card_);
  if (rv != pcsc::kSuccess) {
    return std::unexpected(TransportError::io("SCardBeginTransaction failed: " + pcsc_code_hex(rv)));
  }
  in_transaction_ = true;
  return {};
}

void CardSession::end_transaction() {
  if (!in_transaction_) return;
  // Cleared before the call, so a failed end is not tried again by release().
  in_transaction_ = false;
  // A card lifted meanwhile makes this fail; the transaction is gone with it.
  if (const PcscCode rv = api_->end_transaction(card_, pcsc::kLeaveCard); rv != pcsc::kSuccess) {
    log::debug(kLog, "end transaction: {}", pcsc_code_hex(rv));
  }
}

std::expected<Bytes, TransportError> CardSession::read_uid() {
  // FF CA 00 00 is the PC/SC pseudo-command for a contactless card's UID, which the reader handles
  // itself.
  auto response = transmit(CommandApdu{0xFF, 0xCA, 0x00, 0x00, {}, 0});
  if (!response) return std::unexpected(response.error());
  if (!response->status.is_success()) {
    return std::unexpected(TransportError::rejected("UID read failed: " + response->status.compact()));
  }
  return std::move(response->data);
}

// Asks twice: a null buffer first to learn the length, then a buffer of that size. Some services
// answer the length query with "insufficient buffer", so that code passes too.
std::expected<Bytes, std::string> CardSession::read_atr() {
  std::uint32_t length = 0;
  const PcscCode rv = api_->get_attrib(card_, pcsc::kAttrAtrString, nullptr, length);
  if (rv != pcsc::kSuccess && rv != pcsc::kInsufficientBuffer) {
    return std::unexpected(std::string("get attr len failed"));
  }
  // A zero length is a success with an empty ATR, not an error.
  if (length == 0) return Bytes{};
  if (length > kMaxAttributeLength) return std::unexpected(std::string("get attr len failed"));
  Bytes atr(length);
  std::uint32_t read = length;
  if (api_->get_attrib(card_, pcsc::kAttrAtrString, atr.data(), read) != pcsc::kSuccess) {
    return std::unexpected(std::string("get attr failed"));
  }
  // The second call may report fewer bytes than the first: 20 announced and 15 read leaves 15. The
  // minimum also stops a larger count from adding bytes that were not received.
  atr.resize(std::min(read, length));
  return atr;
}

}  // namespace vx::transport
