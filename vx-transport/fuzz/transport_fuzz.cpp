// Fuzzes everything the transport reads from the PC/SC service: reader lists, responses,
// attribute lengths and status-change results. The backend's answers, result codes and
// reported lengths come from the fuzzer, including lengths larger than the buffers.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstring>

#include "vx/transport/card_session.hpp"
#include "vx/transport/chaining.hpp"
#include "vx/transport/monitor.hpp"
#include "vx/transport/readers.hpp"

namespace {

using namespace vx::transport;

// Success fills three of the eleven slots so that runs get past the first calls often enough. It
// also stands first: once the input is used up, the provider picks index 0 and calls report
// success.
constexpr PcscCode kCodes[] = {pcsc::kSuccess,          pcsc::kSuccess,       pcsc::kSuccess,
                               pcsc::kInsufficientBuffer, pcsc::kNoReadersAvailable, pcsc::kTimeout,
                               pcsc::kSharingViolation,  pcsc::kNoService,    pcsc::kInvalidHandle,
                               pcsc::kRemovedCard,       0xFFFFFFFF};

class FuzzBackend final : public PcscApi {
 public:
  // Keeps a reference, so the provider must outlive the backend.
  explicit FuzzBackend(FuzzedDataProvider& data) : data_(data) {}

  PcscCode establish_context(std::uint32_t, PcscContext& context) override {
    context = 1;
    return code();
  }
  PcscCode release_context(PcscContext) override { return code(); }
  PcscCode list_readers(PcscContext, char* buffer, std::uint32_t& length) override {
    const std::string names = data_.ConsumeRandomLengthString(300);
    if (buffer == nullptr) {
      length = data_.ConsumeIntegral<std::uint32_t>();
      return code();
    }
    // The copy is capped at the caller's capacity, so an overrun found by the fuzzer comes from
    // the transport and not from this backend.
    if (!names.empty()) std::memcpy(buffer, names.data(), std::min<std::size_t>(names.size(), length));
    // Either an unrelated number, possibly far above the capacity, or the count really copied. The
    // right-hand side still reads length as the capacity, before it is overwritten.
    length = data_.ConsumeBool() ? data_.ConsumeIntegral<std::uint32_t>()
                                 : static_cast<std::uint32_t>(std::min<std::size_t>(names.size(), length));
    return code();
  }
  PcscCode connect(PcscContext, const char*, std::uint32_t, std::uint32_t, PcscCard& card,
                   std::uint32_t& active) override {
    card = 2;
    active = data_.ConsumeIntegral<std::uint32_t>();
    return code();
  }
  PcscCode reconnect(PcscCard, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t& active) override {
    active = data_.ConsumeIntegral<std::uint32_t>();
    return code();
  }
  PcscCode disconnect(PcscCard, std::uint32_t) override { return code(); }
  PcscCode transmit(PcscCard, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t* receive,
                    std::uint32_t& length) override {
    const auto bytes = data_.ConsumeBytes<std::uint8_t>(data_.ConsumeIntegralInRange<std::size_t>(0, 300));
    if (!bytes.empty()) std::memcpy(receive, bytes.data(), std::min<std::size_t>(bytes.size(), length));
    length = data_.ConsumeBool() ? data_.ConsumeIntegral<std::uint32_t>()
                                 : static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), length));
    return code();
  }
  PcscCode get_attrib(PcscCard, std::uint32_t, std::uint8_t* buffer, std::uint32_t& length) override {
    // Held apart because length must keep the capacity until the fill below is done.
    const std::uint32_t reported = data_.ConsumeIntegral<std::uint32_t>();
    if (buffer != nullptr && length != 0) std::memset(buffer, 0x3B, length);
    length = reported;
    return code();
  }
  PcscCode get_status_change(PcscContext, std::uint32_t, std::span<PcscReaderState> states) override {
    // Answers at once whatever the timeout, so an endless wait can't hang the fuzzer. Only
    // event_state changes; the caller's current_state is left alone.
    for (auto& state : states) state.event_state = data_.ConsumeIntegral<std::uint32_t>();
    return code();
  }
  PcscCode cancel(PcscContext) override { return code(); }
  PcscCode begin_transaction(PcscCard) override { return code(); }
  PcscCode end_transaction(PcscCard, std::uint32_t) override { return code(); }
  // Returns without waiting and is what ends the monitor: stop is set on the fifth sleep, or on
  // the first one after the input runs out. The count isn't reset, so any sleep during the session
  // calls uses up part of it.
  void sleep_for(std::chrono::milliseconds) override {
    if (++sleeps_ > 4 || data_.remaining_bytes() == 0) stop.store(true);
  }

  std::atomic<bool> stop{false};

 private:
  PcscCode code() { return data_.PickValueInArray(kCodes); }
  FuzzedDataProvider& data_;
  int sleeps_ = 0;
};

}  // namespace

// Drives reader choice, then a session if connect succeeds, then the monitor. All of them draw on
// the same input in turn, so the bytes one step consumes shift what the next one sees.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  auto backend = std::make_shared<FuzzBackend>(data);

  (void)choose_reader(*backend);
  if (auto session = CardSession::connect(backend, "PICC")) {
    (void)session->cold_reset();
    (void)session->read_uid();
    (void)session->read_atr();
    // Borrows session by reference, so it must not be used outside this block.
    const Exchange exchange = [&](const CommandApdu& command) { return session->transmit(command); };
    (void)read_chained(exchange, CommandApdu{0x80, 0xCA, 0xBF, 0x21, {}, 0});
  }
  auto [sender, receiver] = vx::make_channel<MonitorEvent>();
  // Runs on this thread and comes back once stop is set, so the events are received only
  // afterwards.
  run_monitor(*backend, std::move(sender), backend->stop);
  // Drains the queued events until the channel has no further value to give.
  while (receiver.try_recv().status == vx::RecvStatus::Value) {
  }
  return 0;
}
