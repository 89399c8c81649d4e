// SimPcsc: transmit, with the scripted response and removal faults applied.
#include <algorithm>

#include "vx/sim/sim_pcsc.hpp"

namespace vx::sim {
namespace pcsc = transport::pcsc;
using transport::PcscCode;

namespace {

// `length` bytes of zero filler ending with the card's status word (or as much of it as fits).
std::vector<std::uint8_t> oversized(const std::vector<std::uint8_t>& response, std::uint32_t length) {
  std::vector<std::uint8_t> out(length, 0x00);
  // The tail is limited by both sides. For a response ending 90 00, a length of 5 gives 00 00 00
  // 90 00, while a length of 1 keeps just the last 00.
  const std::size_t tail = std::min<std::size_t>({2, response.size(), out.size()});
  std::copy(response.end() - static_cast<std::ptrdiff_t>(tail), response.end(),
            out.end() - static_cast<std::ptrdiff_t>(tail));
  return out;
}

}  // namespace

// Works in three steps: checks and faults under the lock, the card's own transmit without it, then
// the lock again if the card is to be removed afterwards. Anything needed after the first step is
// copied into locals.
PcscCode SimPcsc::transmit(transport::PcscCard card, std::uint32_t protocol, const std::uint8_t* send,
                           std::uint32_t send_length, std::uint8_t* receive, std::uint32_t& receive_length) {
  std::shared_ptr<vfob::Card> target;
  std::uint64_t reader_id = 0;
  std::uint64_t insertion = 0;
  bool remove_after = false;
  std::optional<std::size_t> cut;
  std::optional<std::uint32_t> oversize;
  {
    std::unique_lock lock(mutex_);
    count(SimCall::kTransmit);
    if (!service_up_) return pcsc::kNoService;
    CardHandle* handle = nullptr;
    Reader* reader = nullptr;
    if (const PcscCode rv = check_card(card, handle, reader); rv != pcsc::kSuccess) return rv;
    if (send == nullptr || send_length == 0 || receive == nullptr) return pcsc::kInvalidParameter;
    if (send_length > pcsc::kMaxResponse) return pcsc::kInsufficientBuffer;
    if (protocol != handle->protocol) return kProtocolMismatch;
    if (held_by_other(*reader, card)) return pcsc::kSharingViolation;
    // Logged ahead of the faults, so a command that fails by script is still recorded. Both lists
    // grow together, and the same index in each gives a command and its handle.
    if (keep_commands_) {
      commands_.emplace_back(send, send + send_length);
      command_cards_.push_back(card);
    }

    // The removal outranks queued transmit faults, which stay queued for later calls.
    if (removal_ && --removal_->remaining == 0) {
      const RemovalPoint point = removal_->point;
      removal_.reset();
      if (point == RemovalPoint::kBeforeCommand) {
        const std::optional<HostedCard> lifted = detach_card(*reader);
        // Released first so that power_off_lifted runs without mutex_ held.
        lock.unlock();
        power_off_lifted(lifted);
        return pcsc::kRemovedCard;
      }
      remove_after = true;
    }
    if (!remove_after) {
      if (const auto fault = take_fault(SimCall::kTransmit)) return *fault;
      if (!reader->card->powered) return pcsc::kUnpoweredCard;
      // Both length faults are used up by this transmit, even if the card then turns out to be
      // mute.
      cut = short_responses_.take();
      oversize = oversize_responses_.take();
    }
    target = reader->card->card;
    // Identifiers are kept instead of the Reader pointer, because readers and cards may change
    // once the lock is gone.
    reader_id = reader->id;
    insertion = handle->insertion;
  }

  std::vector<std::uint8_t> response = target->transmit(std::span<const std::uint8_t>(send, send_length));

  if (remove_after) {
    std::optional<HostedCard> lifted;
    {
      std::lock_guard lock(mutex_);
      Reader* reader = find_reader(reader_id);
      // The card may have been taken or swapped while it was answering. Only the insertion that
      // got the command is lifted, but the caller is told of a removal either way.
      if (reader != nullptr && reader->card && reader->card->insertion == insertion) lifted = detach_card(*reader);
    }
    power_off_lifted(lifted);
    return pcsc::kRemovedCard;
  }
  // An empty answer is no answer: the card is mute. Scripted length faults do not apply.
  if (response.empty()) return kNotTransacted;
  // A cut only shortens. If both faults are scripted, the cut comes first, and the oversized
  // answer ends with whatever the cut left.
  if (cut && *cut < response.size()) response.resize(*cut);
  if (oversize) response = oversized(response, *oversize);

  const auto size = static_cast<std::uint32_t>(response.size());
  // Reports the full size and copies nothing, so the caller can see how much room was needed.
  if (size > receive_length) {
    receive_length = size;
    return pcsc::kInsufficientBuffer;
  }
  std::copy(response.begin(), response.end(), receive);
  receive_length = size;
  return pcsc::kSuccess;
}

}  // namespace vx::sim
