// The PC/SC backend on the platform's PC/SC library (pcsc-lite here, WinSCard on Windows).
// Every platform difference of the seam lives in this file: handle and word sizes, the raw
// protocol's value and the send PCIs.
#include <algorithm>
#include <vector>

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include "vx/transport/pcsc_api.hpp"

namespace vx::transport {
namespace {

// LONG is signed and its width varies by platform. Where it has 32 bits, 0x80100003 is negative
// and widens to 0xFFFFFFFF80100003; the mask brings it back to 0x80100003, so codes compare equal
// everywhere.
PcscCode code(LONG result) { return static_cast<PcscCode>(static_cast<std::uint64_t>(result) & 0xFFFFFFFFu); }

// pcsc-lite numbers the raw protocol 4, WinSCard 0x10000; the seam uses the latter.
std::uint32_t protocol_to_seam(DWORD native) {
  // Only raw needs translating. T0, T1 and the 0 of a failed connect pass through unchanged.
  if (native == SCARD_PROTOCOL_RAW) return pcsc::kProtocolRaw;
  return static_cast<std::uint32_t>(native);
}

// The inverse of protocol_to_seam(), but for a set of protocols: T0 and T1 bits are kept, the raw
// bit is swapped for the native one, and other bits are dropped.
DWORD protocols_to_native(std::uint32_t seam) {
  DWORD native = seam & (pcsc::kProtocolT0 | pcsc::kProtocolT1);
  if ((seam & pcsc::kProtocolRaw) != 0) native |= SCARD_PROTOCOL_RAW;
  return native;
}

// The header has to match the protocol negotiated for the card. Anything that is neither raw nor
// T1 gets the T0 header, the same fallback the session uses.
const SCARD_IO_REQUEST* send_pci(std::uint32_t protocol) {
  if (protocol == pcsc::kProtocolRaw) return SCARD_PCI_RAW;
  if (protocol == pcsc::kProtocolT1) return SCARD_PCI_T1;
  return SCARD_PCI_T0;
}

// pcsc_describe() words this same number as "Unexpected card error."; get_attrib() reads it as a
// sign that the driver does not know the attribute.
constexpr PcscCode kUnsupportedFeature = 0x8010001F;

// Holds no state of its own: contexts and card handles travel as numbers in the arguments, so one
// instance can serve many sessions. Out-values go through native locals because DWORD may be wider
// than the seam's 32-bit integers, and a reference to one cannot stand in for a pointer to the
// other.
class PcscLiteBackend final : public PcscApi {
 public:
  PcscCode establish_context(std::uint32_t scope, PcscContext& context) override {
    SCARDCONTEXT native = 0;
    const LONG rv = SCardEstablishContext(scope, nullptr, nullptr, &native);
    context = static_cast<PcscContext>(native);
    return code(rv);
  }

  PcscCode release_context(PcscContext context) override {
    return code(SCardReleaseContext(static_cast<SCARDCONTEXT>(context)));
  }

  PcscCode list_readers(PcscContext context, char* buffer, std::uint32_t& length) override {
    // A null buffer makes this a size query, so no capacity is passed in; the length needed comes
    // back through the same variable.
    DWORD native_length = buffer == nullptr ? 0 : length;
    const LONG rv = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, buffer, &native_length);
    length = static_cast<std::uint32_t>(native_length);
    return code(rv);
  }

  PcscCode connect(PcscContext context, const char* reader, std::uint32_t share_mode,
                   std::uint32_t preferred_protocols, PcscCard& card,
                   std::uint32_t& active_protocol) override {
    SCARDHANDLE handle = 0;
    DWORD active = 0;
    const LONG rv = SCardConnect(static_cast<SCARDCONTEXT>(context), reader, share_mode,
                                 protocols_to_native(preferred_protocols), &handle, &active);
    card = static_cast<PcscCard>(handle);
    active_protocol = protocol_to_seam(active);
    return code(rv);
  }

  // The card handle stays the same across a reconnect, so only the protocol is handed back.
  PcscCode reconnect(PcscCard card, std::uint32_t share_mode, std::uint32_t preferred_protocols,
                     std::uint32_t initialization, std::uint32_t& active_protocol) override {
    DWORD active = 0;
    const LONG rv = SCardReconnect(static_cast<SCARDHANDLE>(card), share_mode,
                                   protocols_to_native(preferred_protocols), initialization, &active);
    active_protocol = protocol_to_seam(active);
    return code(rv);
  }

  PcscCode disconnect(PcscCard card, std::uint32_t disposition) override {
    return code(SCardDisconnect(static_cast<SCARDHANDLE>(card), disposition));
  }

  PcscCode begin_transaction(PcscCard card) override {
    return code(SCardBeginTransaction(static_cast<SCARDHANDLE>(card)));
  }

  PcscCode end_transaction(PcscCard card, std::uint32_t disposition) override {
    return code(SCardEndTransaction(static_cast<SCARDHANDLE>(card), disposition));
  }

  PcscCode transmit(PcscCard card, std::uint32_t protocol, const std::uint8_t* send,
                    std::uint32_t send_length, std::uint8_t* receive,
                    std::uint32_t& receive_length) override {
    DWORD native_length = receive_length;
    // The null argument is the receive header: the protocol is already known from the connection,
    // so the reply's header is not asked for.
    const LONG rv = SCardTransmit(static_cast<SCARDHANDLE>(card), send_pci(protocol), send,
                                  send_length, nullptr, receive, &native_length);
    // Never report more than the caller's buffer holds.
    receive_length = native_length > receive_length ? receive_length : static_cast<std::uint32_t>(native_length);
    return code(rv);
  }

  PcscCode get_attrib(PcscCard card, std::uint32_t attribute, std::uint8_t* buffer,
                      std::uint32_t& length) override {
    DWORD native_length = buffer == nullptr ? 0 : length;
    const LONG rv = SCardGetAttrib(static_cast<SCARDHANDLE>(card), attribute, buffer, &native_length);
    // WinSCard answers the ATR attribute for every reader; pcsc-lite passes it to the reader
    // driver, and some drivers (vpcd among them) do not know it. The service holds the ATR
    // all the same, so it is taken from the card status then.
    if (attribute == pcsc::kAttrAtrString && code(rv) == kUnsupportedFeature) {
      // length has not been overwritten yet, so the fallback still sees the caller's capacity.
      // Both the size query and the fetch can come this way.
      return atr_from_status(card, buffer, length);
    }
    length = static_cast<std::uint32_t>(native_length);
    return code(rv);
  }

  // current_state goes in as what the caller last saw, and event_state comes out as what the
  // service sees now. The caller must copy one to the other before the next wait, or the same
  // change ends that wait again.
  PcscCode get_status_change(PcscContext context, std::uint32_t timeout_ms,
                             std::span<PcscReaderState> states) override {
    std::vector<SCARD_READERSTATE> native(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
      // Only the pointer is stored, so the reader strings in states must stay unchanged until the
      // call returns, which can take as long as the timeout allows.
      native[i].szReader = states[i].reader.c_str();
      native[i].dwCurrentState = states[i].current_state;
      native[i].dwEventState = 0;
    }
    const LONG rv = SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), timeout_ms,
                                         native.data(), static_cast<DWORD>(native.size()));
    for (std::size_t i = 0; i < states.size(); ++i) {
      // Copied back whatever the result code is, so callers check the code before trusting the
      // states.
      states[i].event_state = static_cast<std::uint32_t>(native[i].dwEventState);
    }
    return code(rv);
  }

  // Meant to be called from a second thread while get_status_change() blocks on the same context;
  // that wait then ends with the cancelled code.
  PcscCode cancel(PcscContext context) override {
    return code(SCardCancel(static_cast<SCARDCONTEXT>(context)));
  }

 private:
  // Follows the conventions of get_attrib(): a null buffer yields just the length, and a short one
  // yields the needed length with kInsufficientBuffer. For a 20-byte ATR and a capacity of 10,
  // length becomes 20 and nothing is copied.
  static PcscCode atr_from_status(PcscCard card, std::uint8_t* buffer, std::uint32_t& length) {
    char reader[MAX_READERNAME] = {};
    DWORD reader_length = sizeof(reader);
    DWORD state = 0;
    DWORD protocol = 0;
    BYTE atr[MAX_ATR_SIZE] = {};
    DWORD atr_length = sizeof(atr);
    const LONG rv = SCardStatus(static_cast<SCARDHANDLE>(card), reader, &reader_length, &state, &protocol, atr,
                                &atr_length);
    if (rv != SCARD_S_SUCCESS) return code(rv);
    // Bounds the copy below to the local array, whatever length the service reports.
    if (atr_length > sizeof(atr)) atr_length = sizeof(atr);
    if (buffer != nullptr) {
      if (length < atr_length) {
        length = static_cast<std::uint32_t>(atr_length);
        return pcsc::kInsufficientBuffer;
      }
      std::copy(atr, atr + atr_length, buffer);
    }
    length = static_cast<std::uint32_t>(atr_length);
    return pcsc::kSuccess;
  }
};

}  // namespace

// Each call makes a new instance; pcsc_backend() is what keeps one and shares it across the
// process.
std::shared_ptr<PcscApi> make_pcsclite_backend() { return std::make_shared<PcscLiteBackend>(); }

}  // namespace vx::transport
