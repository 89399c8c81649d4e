// SimPcsc: transactions, which keep other handles off a card for a sequence of commands.
#include <chrono>

#include "vx/sim/sim_pcsc.hpp"

namespace vx::sim {
namespace pcsc = transport::pcsc;
using transport::PcscCode;

bool SimPcsc::held_by_other(const Reader& reader, transport::PcscCard card) const {
  if (!reader.transaction || *reader.transaction == card) return false;
  const auto holder = cards_.find(*reader.transaction);
  return holder != cards_.end() && reader.card && holder->second.insertion == reader.card->insertion;
}

PcscCode SimPcsc::begin_transaction(transport::PcscCard card) {
  std::unique_lock lock(mutex_);
  count(SimCall::kBeginTransaction);
  for (;;) {
    if (!service_up_) return pcsc::kNoService;
    CardHandle* handle = nullptr;
    Reader* reader = nullptr;
    if (const PcscCode rv = check_card(card, handle, reader); rv != pcsc::kSuccess) return rv;
    if (!held_by_other(*reader, card)) {
      if (const auto fault = take_fault(SimCall::kBeginTransaction)) return *fault;
      reader->transaction = card;
      return pcsc::kSuccess;
    }
    // Woken by every release; the timed wait also covers a holder whose handle died in a
    // way that sends no notice.
    transaction_released_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

PcscCode SimPcsc::end_transaction(transport::PcscCard card, std::uint32_t disposition) {
  {
    std::lock_guard lock(mutex_);
    count(SimCall::kEndTransaction);
    if (!service_up_) return pcsc::kNoService;
    CardHandle* handle = nullptr;
    Reader* reader = nullptr;
    if (const PcscCode rv = check_card(card, handle, reader); rv != pcsc::kSuccess) return rv;
    if (disposition != pcsc::kLeaveCard) return kInvalidValue;
    if (reader->transaction != card) return kNotTransacted;
    if (const auto fault = take_fault(SimCall::kEndTransaction)) return *fault;
    reader->transaction.reset();
  }
  transaction_released_.notify_all();
  return pcsc::kSuccess;
}

}  // namespace vx::sim
