// The process-wide PC/SC backend and the texts of PC/SC result codes.
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "vx/transport/pcsc_api.hpp"

namespace vx::transport {
namespace {

// A function-local static is built on the first call, and the language makes that thread-safe, so
// the lock is usable even during static initialisation elsewhere.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns the slot itself, so that callers can fill or replace it. Hold registry_mutex() for as
// long as the reference is used.
std::shared_ptr<PcscApi>& installed() {
  static std::shared_ptr<PcscApi> backend;
  return backend;
}

}  // namespace

void PcscApi::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// The default backend is built on first use and under the lock, so two threads arriving together
// get the same one. The caller receives its own shared_ptr, which keeps the backend alive even if
// another is installed later.
std::shared_ptr<PcscApi> pcsc_backend() {
  std::lock_guard lock(registry_mutex());
  if (!installed()) installed() = make_pcsclite_backend();
  return installed();
}

// Affects later pcsc_backend() calls only; a session already open keeps the backend it was
// connected with. A null pointer empties the slot, and the next pcsc_backend() call builds the
// default again.
void set_pcsc_backend(std::shared_ptr<PcscApi> backend) {
  std::lock_guard lock(registry_mutex());
  installed() = std::move(backend);
}

// Pads to eight digits, so code 6 prints as 0x00000006.
std::string pcsc_code_hex(PcscCode code) { return fmt::format("0x{:08X}", code); }

// A code without a row still yields usable text, as the default branch puts the number in it:
// 0x80100020 gives "Unknown PC/SC error 0x80100020."
std::string pcsc_describe(PcscCode code) {
  // The standard descriptions of the PC/SC result codes.
  switch (code) {
    case 0x00000000: return "Command successful.";
    case 0x80100001: return "Internal error.";
    case 0x80100002: return "Command cancelled.";
    case 0x80100003: return "Invalid handle.";
    case 0x80100004: return "Invalid parameter given.";
    case 0x80100005: return "Invalid target given.";
    case 0x80100006: return "Not enough memory.";
    case 0x80100007: return "Waited too long.";
    case 0x80100008: return "Insufficient buffer.";
    case 0x80100009: return "Unknown reader specified.";
    case 0x8010000A: return "Command timeout.";
    case 0x8010000B: return "Sharing violation.";
    case 0x8010000C: return "No smart card inserted.";
    case 0x8010000D: return "Unknown card.";
    case 0x8010000E: return "Cannot dispose handle.";
    case 0x8010000F: return "Card protocol mismatch.";
    case 0x80100010: return "Subsystem not ready.";
    case 0x80100011: return "Invalid value given.";
    case 0x80100012: return "System cancelled.";
    case 0x80100013: return "RPC transport error.";
    case 0x80100014: return "Unknown error.";
    case 0x80100015: return "Invalid ATR.";
    case 0x80100016: return "Transaction failed.";
    case 0x80100017: return "Reader is unavailable.";
    case 0x80100018: return "PnP notification.";
    case 0x80100019: return "PCI struct too small.";
    case 0x8010001A: return "Reader is unsupported.";
    case 0x8010001B: return "Reader already exists.";
    case 0x8010001C: return "Card is unsupported.";
    case 0x8010001D: return "Service not available.";
    case 0x8010001E: return "Service was stopped.";
    case 0x8010001F: return "Unexpected card error.";
    case 0x8010002E: return "Cannot find a smart card reader.";
    case 0x8010002F: return "Communication data lost.";
    case 0x80100031: return "Server too busy.";
    case 0x80100065: return "Card is unsupported.";
    case 0x80100066: return "Card is unresponsive.";
    case 0x80100067: return "Card is unpowered.";
    case 0x80100068: return "Card was reset.";
    case 0x80100069: return "Card was removed.";
    default: return fmt::format("Unknown PC/SC error {}.", pcsc_code_hex(code));
  }
}

}  // namespace vx::transport
