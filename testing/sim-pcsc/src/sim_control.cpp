// SimPcsc: readers, cards, service state and virtual time, as driven by tests.
#include <algorithm>
#include <stdexcept>

#include "vx/sim/reader_events.hpp"
#include "vx/sim/sim_pcsc.hpp"

namespace vx::sim {
namespace pcsc = transport::pcsc;

SimPcsc::SimPcsc() = default;
SimPcsc::~SimPcsc() = default;

// ---- Readers and cards ------------------------------------------------------------------

void SimPcsc::add_reader(std::string name, std::uint32_t protocol) {
  // PC/SC passes names as NUL-terminated strings and ends a reader list with an empty one, so
  // neither kind of name could be represented.
  if (name.empty() || name.find('\0') != std::string::npos) {
    throw std::invalid_argument("reader name must be non-empty and free of NUL bytes");
  }
  if (protocol != pcsc::kProtocolT0 && protocol != pcsc::kProtocolT1 && protocol != pcsc::kProtocolRaw) {
    throw std::invalid_argument("reader protocol must be T0, T1 or raw");
  }
  std::lock_guard lock(mutex_);
  if (find_reader(name) != nullptr) throw std::invalid_argument("reader already plugged in");
  // Ids are not reused: a handle opened on an unplugged reader does not come back to life when a
  // reader of the same name is added.
  readers_.push_back(Reader{next_reader_id_++, std::move(name), protocol, 1, std::nullopt, std::nullopt});
  reader_list_counter_ = next_counter(reader_list_counter_);
  wake_waits();
}

bool SimPcsc::remove_reader(std::string_view name) {
  std::optional<HostedCard> lifted;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(readers_.begin(), readers_.end(),
                                 [&](const Reader& reader) { return reader.name == name; });
    if (it == readers_.end()) return false;
    // Detached before the erase destroys the reader, so that the card can be powered off once the
    // lock is released.
    lifted = detach_card(*it);
    readers_.erase(it);
    reader_list_counter_ = next_counter(reader_list_counter_);
    wake_waits();
  }
  power_off_lifted(lifted);
  return true;
}

void SimPcsc::insert_card(std::string_view reader, std::shared_ptr<vfob::Card> card) {
  if (!card) throw std::invalid_argument("insert_card needs a card");
  {
    std::lock_guard lock(mutex_);
    const Reader* target = find_reader(reader);
    if (target == nullptr) throw std::invalid_argument("insert_card: no such reader");
    if (target->card) throw std::invalid_argument("insert_card: the reader already holds a card");
  }
  // Card methods run unlocked because they may call back into the simulator, and mutex_ is not
  // recursive.
  card->power_on();
  std::lock_guard lock(mutex_);
  // Looked up again: while the lock was free another thread may have unplugged the reader or
  // filled it, and a change to readers_ can leave the earlier pointer dangling.
  Reader* target = find_reader(reader);
  if (target == nullptr || target->card) {
    throw std::invalid_argument("insert_card: the reader changed while the card was placed");
  }
  // The fresh insertion number ties handles to this placement, even when the same card object
  // returns.
  target->card = HostedCard{std::move(card), next_insertion_++, true};
  target->counter = next_counter(target->counter);
  wake_waits();
}

bool SimPcsc::remove_card(std::string_view reader) {
  std::optional<HostedCard> lifted;
  {
    std::lock_guard lock(mutex_);
    Reader* source = find_reader(reader);
    if (source == nullptr || !source->card) return false;
    lifted = detach_card(*source);
    wake_waits();
  }
  power_off_lifted(lifted);
  return true;
}

bool SimPcsc::has_card(std::string_view reader) const {
  std::lock_guard lock(mutex_);
  const Reader* source = find_reader(reader);
  return source != nullptr && source->card.has_value();
}

// ---- Service ------------------------------------------------------------------------------

void SimPcsc::stop_service() {
  std::lock_guard lock(mutex_);
  service_up_ = false;
  drop_all_handles();
}

void SimPcsc::start_service() {
  std::lock_guard lock(mutex_);
  service_up_ = true;
}

// Both steps happen under one lock, so no other thread sees the service down in between. A stopped
// service ends up running too.
void SimPcsc::restart_service() {
  std::lock_guard lock(mutex_);
  drop_all_handles();
  service_up_ = true;
}

bool SimPcsc::service_running() const {
  std::lock_guard lock(mutex_);
  return service_up_;
}

// ---- Virtual time -------------------------------------------------------------------------

SimPcsc::Duration SimPcsc::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void SimPcsc::schedule(Duration at, Action action) {
  if (!action) throw std::invalid_argument("schedule needs an action");
  std::lock_guard lock(mutex_);
  // A multimap inserts an equal key behind the existing ones, which keeps same-instant actions in
  // scheduling order.
  actions_.emplace(at, std::move(action));  // after any action already at that instant
  wake_waits();
}

void SimPcsc::advance(Duration duration) {
  Duration target;
  {
    std::lock_guard lock(mutex_);
    // A negative duration counts as zero, which still fires actions already due.
    target = now_ + std::max(duration, Duration{0});
  }
  advance_to(target);
}

void SimPcsc::run_until(Duration instant) { advance_to(instant); }

std::size_t SimPcsc::pending_actions() const {
  std::lock_guard lock(mutex_);
  return actions_.size();
}

void SimPcsc::block_endless_waits(bool block) {
  std::lock_guard lock(mutex_);
  block_endless_waits_ = block;
  wake_waits();
}

std::vector<transport::PcscContext> SimPcsc::blocked_waits() const {
  std::lock_guard lock(mutex_);
  return {blocked_.begin(), blocked_.end()};
}

// Takes one action per pass and looks at the queue afresh, so an action may schedule others. With
// a target of 100, an action at 40 that schedules one at 70 sees both fire, at 40 and 70, before
// the clock settles at 100.
void SimPcsc::advance_to(Duration instant) {
  for (;;) {
    std::optional<Action> action;
    {
      std::lock_guard lock(mutex_);
      action = pop_due(instant);
      if (!action) {
        // An action may itself have moved the clock past `instant`; the maximum keeps time from
        // running backwards.
        now_ = std::max(now_, instant);
        return;
      }
    }
    (*action)(*this);
  }
}

std::optional<SimPcsc::Action> SimPcsc::pop_due(Duration limit) {
  if (actions_.empty() || actions_.begin()->first > limit) return std::nullopt;
  auto node = actions_.extract(actions_.begin());
  // An overdue action leaves the clock alone: one scheduled for 30 and popped at 50 runs at 50.
  now_ = std::max(now_, node.key());
  return std::move(node.mapped());
}

// ---- Internal lookups -----------------------------------------------------------------------

SimPcsc::Reader* SimPcsc::find_reader(std::string_view name) {
  const auto it = std::find_if(readers_.begin(), readers_.end(),
                               [&](const Reader& reader) { return reader.name == name; });
  return it == readers_.end() ? nullptr : &*it;
}

const SimPcsc::Reader* SimPcsc::find_reader(std::string_view name) const {
  const auto it = std::find_if(readers_.begin(), readers_.end(),
                               [&](const Reader& reader) { return reader.name == name; });
  return it == readers_.end() ? nullptr : &*it;
}

SimPcsc::Reader* SimPcsc::find_reader(std::uint64_t id) {
  const auto it = std::find_if(readers_.begin(), readers_.end(),
                               [&](const Reader& reader) { return reader.id == id; });
  return it == readers_.end() ? nullptr : &*it;
}

std::optional<SimPcsc::HostedCard> SimPcsc::detach_card(Reader& reader) {
  std::optional<HostedCard> lifted = std::move(reader.card);
  if (!lifted) return std::nullopt;
  // Moving from an optional leaves it engaged, so without the reset the reader would still seem to
  // hold a card.
  reader.card.reset();
  reader.counter = next_counter(reader.counter);
  return lifted;
}

void SimPcsc::power_off_lifted(const std::optional<HostedCard>& lifted) {
  // Comes before the early return because waiters must wake even if there is nothing to power off.
  transaction_released_.notify_all();  // a transaction on the lifted card is gone with it
  if (!lifted || !lifted->powered) return;
  lifted->card->power_off();
}

// Expects mutex_ held. Wakes threads waiting for a transaction as well as blocked status waits,
// since the handles and contexts they depend on are gone.
void SimPcsc::drop_all_handles() {
  contexts_.clear();
  cards_.clear();
  transaction_released_.notify_all();
  wake_waits();
}

// The checks run from handle to reader to card, and the first failure decides the code. Both
// pointers are set only on kSuccess and kRemovedCard; with kReaderUnavailable `reader` is null,
// and with kInvalidHandle neither is touched. They point into cards_ and readers_, so they must
// not be kept after mutex_ is released.
transport::PcscCode SimPcsc::check_card(transport::PcscCard card, CardHandle*& handle, Reader*& reader) {
  const auto it = cards_.find(card);
  if (it == cards_.end()) return pcsc::kInvalidHandle;
  handle = &it->second;
  reader = find_reader(handle->reader_id);
  if (reader == nullptr) return pcsc::kReaderUnavailable;
  // A handle opened on insertion 1 keeps failing after the card is lifted and put back, because
  // the card now sits there as insertion 2.
  if (!reader->card || reader->card->insertion != handle->insertion) return pcsc::kRemovedCard;
  return pcsc::kSuccess;
}

}  // namespace vx::sim
