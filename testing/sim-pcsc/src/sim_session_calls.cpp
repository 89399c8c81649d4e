// SimPcsc: the PC/SC calls around a card session (contexts, reader list, connect,
// reconnect, disconnect, attributes).
#include <algorithm>
#include <cstring>
#include <limits>

#include "vx/sim/sim_pcsc.hpp"

namespace vx::sim {
namespace pcsc = transport::pcsc;
using transport::PcscCode;

namespace {

constexpr std::uint32_t kScopeSystem = 2;
constexpr std::uint32_t kShareExclusive = 1;
constexpr std::uint32_t kShareDirect = 3;
constexpr std::uint32_t kUnpowerCard = 2;
constexpr std::uint32_t kEjectCard = 3;

bool valid_share_mode(std::uint32_t mode) { return mode >= kShareExclusive && mode <= kShareDirect; }

// Compares against the room left above `a`, so the check itself cannot wrap. With `a` 5 below the
// maximum and `b` 10, the result is the maximum instead of 4.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

}  // namespace

// Ordinary refusals come before take_fault, so a call that would fail anyway does not use up a
// scripted fault. The new handle goes into two sets: contexts_ decides whether later calls accept
// it, while unreleased_contexts_ records whether the caller ever tried to release it.
PcscCode SimPcsc::establish_context(std::uint32_t scope, transport::PcscContext& context) {
  std::lock_guard lock(mutex_);
  count(SimCall::kEstablishContext);
  if (!service_up_) return pcsc::kNoService;
  if (scope > kScopeSystem) return kInvalidValue;
  if (const auto fault = take_fault(SimCall::kEstablishContext)) return *fault;
  context = next_handle();
  contexts_.insert(context);
  unreleased_contexts_.insert(context);
  return pcsc::kSuccess;
}

PcscCode SimPcsc::release_context(transport::PcscContext context) {
  std::lock_guard lock(mutex_);
  count(SimCall::kReleaseContext);
  // Erased before any check, so an attempted release counts even when the service is down or a
  // fault makes the call fail.
  unreleased_contexts_.erase(context);
  if (!service_up_) return pcsc::kNoService;
  if (!contexts_.contains(context)) return pcsc::kInvalidHandle;
  if (const auto fault = take_fault(SimCall::kReleaseContext)) return *fault;
  contexts_.erase(context);
  // Card handles die with their context, but undisconnected_cards_ is left as it is, so they still
  // show up as never disconnected.
  std::erase_if(cards_, [&](const auto& entry) { return entry.second.context == context; });
  // One of the erased handles may have held a transaction, and held_by_other stops honouring a
  // holder that is no longer in cards_. The second wake lets a blocked get_status_change notice
  // that its context is gone.
  transaction_released_.notify_all();
  wake_waits();
  return pcsc::kSuccess;
}

PcscCode SimPcsc::list_readers(transport::PcscContext context, char* buffer, std::uint32_t& length) {
  std::lock_guard lock(mutex_);
  count(SimCall::kListReaders);
  if (!service_up_) return pcsc::kNoService;
  if (!contexts_.contains(context)) return pcsc::kInvalidHandle;
  // A scripted kInsufficientBuffer is held back until the needed size is known. With no readers it
  // is used up all the same, and the call answers kNoReadersAvailable.
  const auto fault = take_fault(SimCall::kListReaders);
  if (fault && *fault != pcsc::kInsufficientBuffer) return *fault;
  if (readers_.empty()) return pcsc::kNoReadersAvailable;

  std::size_t total = 1;  // the empty name ending the list
  // Each name takes its bytes plus a terminator. A single reader "ACME PICC 0" needs 11 + 1, and
  // the final empty name makes it 13.
  for (const Reader& reader : readers_) total += reader.name.size() + 1;
  // Must come before the cast below, which would otherwise cut the total down to 32 bits.
  if (total > std::numeric_limits<std::uint32_t>::max()) return pcsc::kNoMemory;
  const auto needed = static_cast<std::uint32_t>(total);
  if (fault) {  // a scripted kInsufficientBuffer still reports the size, as the real answer does
    length = needed;
    return pcsc::kInsufficientBuffer;
  }

  // A null buffer asks for the size only, so the incoming `length` is ignored. The overstated size
  // is taken here and nowhere else, which keeps it for the next size query.
  if (buffer == nullptr) {
    length = saturating_add(needed, list_size_overstated_.take().value_or(0));
    return pcsc::kSuccess;
  }
  if (length < needed) {
    length = needed;
    return pcsc::kInsufficientBuffer;
  }
  // From here `length` is at least `needed`, and the loop plus the final terminator write exactly
  // `needed` bytes.
  char* out = buffer;
  for (const Reader& reader : readers_) {
    std::memcpy(out, reader.name.data(), reader.name.size());
    out += reader.name.size();
    *out++ = '\0';
  }
  *out = '\0';
  // `length` carries the capacity in and the size out, so the capacity is saved before it is
  // overwritten. The overstatement builds on the capacity, not on `needed`: a 30-byte buffer with
  // an extra of 5 reports 35, which is more than the caller provided.
  const std::uint32_t given = length;
  length = needed;
  if (const auto extra = list_written_overstated_.take()) length = saturating_add(given, *extra);
  return pcsc::kSuccess;
}

PcscCode SimPcsc::connect(transport::PcscContext context, const char* reader, std::uint32_t share_mode,
                          std::uint32_t preferred_protocols, transport::PcscCard& card,
                          std::uint32_t& active_protocol) {
  // The card is powered after the lock is released, so its code never runs under mutex_. The
  // shared_ptr keeps the card alive if it is removed in between.
  std::shared_ptr<vfob::Card> to_power;
  {
    std::lock_guard lock(mutex_);
    count(SimCall::kConnect);
    if (!service_up_) return pcsc::kNoService;
    if (!contexts_.contains(context)) return pcsc::kInvalidHandle;
    if (reader == nullptr) return pcsc::kInvalidParameter;
    if (!valid_share_mode(share_mode)) return kInvalidValue;
    if (preferred_protocols == 0 && share_mode != kShareDirect) return kInvalidValue;
    Reader* target = find_reader(std::string_view(reader));
    if (target == nullptr) return pcsc::kUnknownReader;
    if (!target->card) return pcsc::kNoSmartcard;
    // The timed busy period is checked before the queue, so connects refused by it leave the
    // scripted kConnect faults unused.
    if (now_ < busy_until_) return pcsc::kSharingViolation;
    if (const auto fault = take_fault(SimCall::kConnect)) return *fault;

    // The flag is set under the lock, so a second connect arriving before power_on runs does not
    // power the card twice.
    if (!target->card->powered) {
      target->card->powered = true;
      to_power = target->card->card;
    }
    card = next_handle();
    // The handle remembers which insertion it was opened on, which tells this card from one placed
    // on the reader later. The protocol is the reader's own, whatever the caller preferred, and
    // transmit insists on it.
    cards_.emplace(card, CardHandle{context, target->id, target->card->insertion, target->protocol});
    undisconnected_cards_.insert(card);
    active_protocol = target->protocol;
  }
  if (to_power) to_power->power_on();
  return pcsc::kSuccess;
}

PcscCode SimPcsc::reconnect(transport::PcscCard card, std::uint32_t share_mode, std::uint32_t preferred_protocols,
                            std::uint32_t initialization, std::uint32_t& active_protocol) {
  std::shared_ptr<vfob::Card> target;
  bool was_powered = true;
  {
    std::lock_guard lock(mutex_);
    count(SimCall::kReconnect);
    if (!service_up_) return pcsc::kNoService;
    CardHandle* handle = nullptr;
    Reader* reader = nullptr;
    if (const PcscCode rv = check_card(card, handle, reader); rv != pcsc::kSuccess) return rv;
    if (!valid_share_mode(share_mode) || initialization > kUnpowerCard) return kInvalidValue;
    if (held_by_other(*reader, card)) return pcsc::kSharingViolation;
    if (preferred_protocols == 0 && share_mode != kShareDirect) return kInvalidValue;
    if (const auto fault = take_fault(SimCall::kReconnect)) return *fault;
    handle->protocol = reader->protocol;
    active_protocol = reader->protocol;
    // Read before the flag is overwritten: the branches below depend on the state the card was in
    // when the call came.
    was_powered = reader->card->powered;
    reader->card->powered = true;
    target = reader->card->card;
  }
  // A card without power is only powered on. The requested initialization is skipped, since a
  // reset or power cycle applies to a card that was already running.
  if (!was_powered) {
    target->power_on();
  } else if (initialization == pcsc::kResetCardDisposition) {
    target->reset();
  } else if (initialization == kUnpowerCard) {
    target->power_off();
    target->power_on();
  }
  return pcsc::kSuccess;
}

PcscCode SimPcsc::disconnect(transport::PcscCard card, std::uint32_t disposition) {
  std::shared_ptr<vfob::Card> target;
  {
    std::lock_guard lock(mutex_);
    count(SimCall::kDisconnect);
    // Logged before any check, so tests also see the dispositions of refused calls. The handle
    // likewise stops counting as undisconnected even if this call fails.
    dispositions_.push_back(disposition);
    undisconnected_cards_.erase(card);
    if (!service_up_) return pcsc::kNoService;
    const auto it = cards_.find(card);
    if (it == cards_.end()) return pcsc::kInvalidHandle;
    if (disposition > kEjectCard) return kInvalidValue;
    if (const auto fault = take_fault(SimCall::kDisconnect)) return *fault;
    Reader* reader = find_reader(it->second.reader_id);
    // The handle may have outlived its card. Without the insertion check, a stale handle could
    // reset or unpower a different card that now lies on the reader.
    const bool same_card = reader != nullptr && reader->card && reader->card->insertion == it->second.insertion;
    if (same_card && reader->card->powered &&
        (disposition == pcsc::kResetCardDisposition || disposition == kUnpowerCard)) {
      target = reader->card->card;
      // Lets the next connect or reconnect see that it has to power the card on again.
      if (disposition == kUnpowerCard) reader->card->powered = false;
    }
    cards_.erase(it);
  }
  // The handle may have held a transaction; its waiters can proceed now that it is gone from
  // cards_.
  transaction_released_.notify_all();
  if (target) {
    if (disposition == kUnpowerCard) {
      target->power_off();
    } else {
      target->reset();
    }
  }
  return pcsc::kSuccess;
}

PcscCode SimPcsc::get_attrib(transport::PcscCard card, std::uint32_t attribute, std::uint8_t* buffer,
                             std::uint32_t& length) {
  std::shared_ptr<vfob::Card> target;
  std::optional<PcscCode> fault;
  {
    std::lock_guard lock(mutex_);
    count(SimCall::kGetAttrib);
    if (!service_up_) return pcsc::kNoService;
    CardHandle* handle = nullptr;
    Reader* reader = nullptr;
    if (const PcscCode rv = check_card(card, handle, reader); rv != pcsc::kSuccess) return rv;
    if (attribute != pcsc::kAttrAtrString) return kUnsupportedFeature;
    const AttribStep step = buffer == nullptr ? AttribStep::kLength : AttribStep::kData;
    fault = take_fault(SimCall::kGetAttrib);
    // A fault queued for the whole call goes first and leaves the one for this step in its queue.
    if (!fault) fault = attrib_faults_[static_cast<std::size_t>(step)].take();
    // A scripted kInsufficientBuffer still reports the size, as the real answer does.
    if (fault && *fault != pcsc::kInsufficientBuffer) return *fault;
    if (!reader->card->powered) return pcsc::kUnpoweredCard;
    target = reader->card->card;
  }
  // The card is asked outside the lock. A scripted kInsufficientBuffer comes this far because the
  // size it reports is that of the real ATR.
  const std::vector<std::uint8_t> atr = target->atr();
  const auto size = static_cast<std::uint32_t>(atr.size());
  // A null buffer is a length query, so the incoming `length` is compared only when there is a
  // buffer to fill.
  if (fault || (buffer != nullptr && length < size)) {
    length = size;
    return pcsc::kInsufficientBuffer;
  }
  if (buffer != nullptr) std::copy(atr.begin(), atr.end(), buffer);
  length = size;
  return pcsc::kSuccess;
}

}  // namespace vx::sim
