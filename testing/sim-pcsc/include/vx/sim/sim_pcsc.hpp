// SimPcsc: an in-process PC/SC service in virtual time for tests and benchmarks: readers
// hosting vfob::Card objects, scripted events and faults, and accounting of every call.
#pragma once

#include <array>
#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vfob/card.hpp>
#include <vx/sim/countdown.hpp>
#include <vx/sim/sim_call.hpp>
#include <vx/transport/pcsc_api.hpp>

namespace vx::sim {

// Result codes the station's header does not name but the service still produces.
inline constexpr transport::PcscCode kProtocolMismatch = 0x8010000F;
inline constexpr transport::PcscCode kInvalidValue = 0x80100011;
// transmit's answer when the card gave no answer at all (mute or unpowered).
inline constexpr transport::PcscCode kNotTransacted = 0x80100016;
inline constexpr transport::PcscCode kUnsupportedFeature = 0x80100022;
// The timeout value meaning "wait without limit".
inline constexpr std::uint32_t kInfiniteTimeout = transport::pcsc::kInfiniteTimeout;

// Time is virtual: sleep_for and status-change waits advance a clock and fire the actions
// scheduled on it instead of blocking. Whichever thread advances the clock runs the actions.
//
// Thread safety: every method may be called from any thread. Scripted actions and card
// methods run without the simulator's lock held, so they may call back into it; cards
// lock internally (the vfob::Card contract), so a swap never waits for an APDU in flight.
//
// Misuse of the control methods (duplicate reader, card into an occupied reader, ...)
// throws std::invalid_argument: that is a bug in the test, not a simulated condition.
class SimPcsc final : public transport::PcscApi {
 public:
  using Action = std::function<void(SimPcsc&)>;
  using Duration = std::chrono::milliseconds;

  SimPcsc();
  ~SimPcsc() override;
  SimPcsc(const SimPcsc&) = delete;
  SimPcsc& operator=(const SimPcsc&) = delete;

  // ---- Readers and cards --------------------------------------------------------------
  // Plugs in a reader. Any non-empty name without a NUL byte (odd bytes, invalid UTF-8,
  // very long names are all fine). `protocol` is what connect reports as active:
  // kProtocolT0, kProtocolT1 or kProtocolRaw.
  void add_reader(std::string name, std::uint32_t protocol = transport::pcsc::kProtocolT1);
  // Unplugs a reader; a card in it goes with it. False when no such reader.
  bool remove_reader(std::string_view name);
  // Places a card on a reader and powers it on.
  void insert_card(std::string_view reader, std::shared_ptr<vfob::Card> card);
  // Lifts the card off a reader and powers it off. False when the reader has no card.
  bool remove_card(std::string_view reader);
  [[nodiscard]] bool has_card(std::string_view reader) const;

  // ---- Service ------------------------------------------------------------------------
  // While stopped every call answers kNoService. Stopping drops every context and card
  // handle, so after start_service() the old ones answer kInvalidHandle.
  void stop_service();
  void start_service();
  // Stop and start at once: the service keeps running, old handles are dead.
  void restart_service();
  [[nodiscard]] bool service_running() const;

  // ---- Virtual time -------------------------------------------------------------------
  // Time since the simulator was created. Moves only through sleep_for, advance,
  // run_until and status-change waits.
  [[nodiscard]] Duration now() const;
  // Runs `action` once virtual time reaches `at` (an instant already reached fires at the
  // next time step, even a zero one). Same-instant actions fire in scheduling order.
  void schedule(Duration at, Action action);
  // Moves the clock forward by `duration`, firing every action that falls due.
  void advance(Duration duration);
  // Moves the clock to `instant` (never backwards), firing due actions.
  void run_until(Duration instant);
  [[nodiscard]] std::size_t pending_actions() const;
  // With `block` set, an endless wait with nothing left to fire blocks in real time, the way
  // a service does, until another thread changes a reader, a card or the service, schedules
  // an action, releases its context or cancels it. Off (the default), it answers kTimeout at
  // once so that a test without a scripted end never hangs.
  void block_endless_waits(bool block);
  // The contexts of the waits blocked in real time right now (see block_endless_waits).
  [[nodiscard]] std::vector<transport::PcscContext> blocked_waits() const;

  // ---- Scripted faults (each fires once per affected call, counted down) ---------------
  // The next `times` calls of `call` that get past handle checks answer `code` instead.
  // (kSleep cannot fail; it is ignored there.) A scripted kInsufficientBuffer on
  // list_readers or get_attrib still reports the needed length, as a real one does.
  void fail_next(SimCall call, transport::PcscCode code, std::size_t times = 1);
  // connect answers kSharingViolation the next `times` times.
  void connect_busy(std::size_t times);
  // connect answers kSharingViolation until virtual time reaches `until` (another process
  // holding the card exclusively).
  void connect_busy_until(Duration until);
  // The next `times` successful transmits answer only the first `length` bytes of the
  // card's response.
  void short_responses(std::size_t length, std::size_t times = 1);
  // The next `times` transmits answer `length` bytes: zero filler ending with the card's
  // status word. Larger than the receive buffer: kInsufficientBuffer.
  void oversize_responses(std::uint32_t length = transport::pcsc::kMaxResponse,
                          std::size_t times = 1);
  // The `nth` transmit from now (1 = the next; counting transmits that reach a card: valid
  // handle and buffers) answers kRemovedCard and the card is gone from its reader.
  // Replaces an earlier such script.
  void remove_card_at_transmit(std::size_t nth,
                               RemovalPoint point = RemovalPoint::kBeforeCommand);
  // get_attrib fails at the given step only.
  void fail_get_attrib(AttribStep step, transport::PcscCode code, std::size_t times = 1);
  // list_readers with a null buffer reports `extra` bytes more than it will write.
  void overstate_reader_list_size(std::uint32_t extra, std::size_t times = 1);
  // list_readers with a buffer succeeds but reports `extra` bytes more than the buffer
  // holds (a broken service the caller must not trust).
  void overstate_reader_list_written(std::uint32_t extra, std::size_t times = 1);
  // Drops every scripted fault not yet fired.
  void clear_faults();

  // ---- Accounting ---------------------------------------------------------------------
  [[nodiscard]] std::size_t calls(SimCall call) const;
  // Every sleep_for duration, in order.
  [[nodiscard]] std::vector<Duration> sleeps() const;
  // The bytes of every command accepted by transmit (valid handle and buffers), in order,
  // including those answered by a scripted fault.
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> commands() const;
  // The card handle that sent each command of commands(), in the same order.
  [[nodiscard]] std::vector<transport::PcscCard> command_cards() const;
  // The disposition of every disconnect call, in order.
  [[nodiscard]] std::vector<std::uint32_t> dispositions() const;
  // Contexts / card handles the service still holds (not released, not dropped by a
  // service stop; a card handle also ends with its context).
  [[nodiscard]] std::size_t open_contexts() const;
  [[nodiscard]] std::size_t open_cards() const;
  // Contexts never passed to release_context / handles never passed to disconnect,
  // whatever became of them: the strict leak check.
  [[nodiscard]] std::size_t unreleased_contexts() const;
  [[nodiscard]] std::size_t undisconnected_cards() const;
  // Benchmarks with many transmits can stop the command log from growing.
  void keep_command_log(bool keep);
  // Forgets counts, sleeps, commands and dispositions (not handles or faults).
  void clear_history();

  // ---- PcscApi ------------------------------------------------------------------------
  // Beyond the usual answers: a handle whose card was lifted answers kRemovedCard for good
  // (even with the card back), one whose reader was unplugged kReaderUnavailable; a card
  // that answers nothing makes transmit answer kNotTransacted; transmit's protocol must be
  // the handle's active one (else kProtocolMismatch). Too small buffers report the needed
  // length.
  transport::PcscCode establish_context(std::uint32_t scope,
                                        transport::PcscContext& context) override;
  transport::PcscCode release_context(transport::PcscContext context) override;
  transport::PcscCode list_readers(transport::PcscContext context, char* buffer,
                                   std::uint32_t& length) override;
  transport::PcscCode connect(transport::PcscContext context, const char* reader,
                              std::uint32_t share_mode, std::uint32_t preferred_protocols,
                              transport::PcscCard& card,
                              std::uint32_t& active_protocol) override;
  transport::PcscCode reconnect(transport::PcscCard card, std::uint32_t share_mode,
                                std::uint32_t preferred_protocols, std::uint32_t initialization,
                                std::uint32_t& active_protocol) override;
  transport::PcscCode disconnect(transport::PcscCard card, std::uint32_t disposition) override;
  transport::PcscCode transmit(transport::PcscCard card, std::uint32_t protocol,
                               const std::uint8_t* send, std::uint32_t send_length,
                               std::uint8_t* receive, std::uint32_t& receive_length) override;
  transport::PcscCode get_attrib(transport::PcscCard card, std::uint32_t attribute,
                                 std::uint8_t* buffer, std::uint32_t& length) override;
  // Reports at once when some entry differs from its current state (see reader_events.hpp);
  // otherwise advances the clock action by action until one causes a change, else by the
  // full timeout and answers kTimeout. A service stop during the wait answers kNoService.
  // An endless wait (kInfiniteTimeout) with nothing left to fire answers kTimeout at once,
  // unless block_endless_waits is on. A cancel of its context answers kCancelled.
  transport::PcscCode get_status_change(transport::PcscContext context, std::uint32_t timeout_ms,
                                        std::span<transport::PcscReaderState> states) override;
  // Ends the waits running on `context` with kCancelled, also one that is firing a scripted
  // action at the time; with no wait running it does nothing, as the service does.
  transport::PcscCode cancel(transport::PcscContext context) override;
  // Records the duration and advances virtual time by it; never blocks.
  void sleep_for(Duration duration) override;
  // As pcsc-lite: while one handle holds a transaction, another handle's transmit and
  // reconnect answer kSharingViolation and its begin_transaction waits (in real time, for
  // the holding thread) until the holder ends it, disconnects, loses its context or the
  // card leaves the reader.
  transport::PcscCode begin_transaction(transport::PcscCard card) override;
  transport::PcscCode end_transaction(transport::PcscCard card, std::uint32_t disposition) override;

 private:
  struct HostedCard {
    std::shared_ptr<vfob::Card> card;
    std::uint64_t insertion = 0;
    bool powered = false;
  };
  struct Reader {
    std::uint64_t id = 0;
    std::string name;
    std::uint32_t protocol = 0;
    std::uint16_t counter = 1;
    std::optional<HostedCard> card;
    std::optional<transport::PcscCard> transaction;  // the holder, while its handle lives
  };
  struct CardHandle {
    transport::PcscContext context = 0;
    std::uint64_t reader_id = 0;
    std::uint64_t insertion = 0;
    std::uint32_t protocol = 0;
  };
  struct Removal {
    std::size_t remaining = 0;
    RemovalPoint point = RemovalPoint::kBeforeCommand;
  };
  // Every helper below expects mutex_ held.
  void count(SimCall call) { ++call_counts_[static_cast<std::size_t>(call)]; }
  std::optional<transport::PcscCode> take_fault(SimCall call);
  Reader* find_reader(std::string_view name);
  const Reader* find_reader(std::string_view name) const;
  Reader* find_reader(std::uint64_t id);
  // The handle's reader with its card still in place, or the code explaining why not.
  transport::PcscCode check_card(transport::PcscCard card, CardHandle*& handle, Reader*& reader);
  // Takes the card off the reader (counting the event); the caller powers it off unlocked.
  std::optional<HostedCard> detach_card(Reader& reader);
  // Powers off a card taken off its reader, if it was powered. Call without mutex_.
  void power_off_lifted(const std::optional<HostedCard>& lifted);
  void drop_all_handles();
  std::uintptr_t next_handle() { return next_handle_++; }
  // True when a live handle other than `card` holds the reader's transaction.
  bool held_by_other(const Reader& reader, transport::PcscCard card) const;
  // True when some state differs; writes every entry's event state.
  bool evaluate(std::span<transport::PcscReaderState> states) const;
  // Pops the earliest action due by `limit`, moving the clock to its instant.
  std::optional<Action> pop_due(Duration limit);
  // Takes the lock itself: fires due actions (unlocked) and leaves the clock at `instant`.
  void advance_to(Duration instant);
  // Lets waits blocked in real time look again; after any change they could report.
  void wake_waits() { waits_woken_.notify_all(); }

  mutable std::mutex mutex_;
  std::condition_variable transaction_released_;
  std::condition_variable waits_woken_;

  std::vector<Reader> readers_;
  std::uint16_t reader_list_counter_ = 1;
  std::uint64_t next_reader_id_ = 1;
  std::uint64_t next_insertion_ = 1;
  std::uintptr_t next_handle_ = 0x1000;
  bool service_up_ = true;

  std::set<transport::PcscContext> contexts_;
  std::map<transport::PcscCard, CardHandle> cards_;
  std::set<transport::PcscContext> unreleased_contexts_;
  std::set<transport::PcscCard> undisconnected_cards_;

  Duration now_{0};
  std::multimap<Duration, Action> actions_;
  bool block_endless_waits_ = false;
  std::multiset<transport::PcscContext> waiting_;  // one entry per status-change wait running
  std::multiset<transport::PcscContext> blocked_;  // those of them blocked in real time
  std::set<transport::PcscContext> cancelled_;     // cancelled while waiting, not yet answered

  std::array<Countdown<transport::PcscCode>, kSimCallCount> call_faults_;
  std::array<Countdown<transport::PcscCode>, 2> attrib_faults_;
  Countdown<std::size_t> short_responses_;
  Countdown<std::uint32_t> oversize_responses_;
  Countdown<std::uint32_t> list_size_overstated_;
  Countdown<std::uint32_t> list_written_overstated_;
  std::optional<Removal> removal_;
  Duration busy_until_{0};  // connect is busy while now_ is before this

  std::array<std::size_t, kSimCallCount> call_counts_{};
  std::vector<Duration> sleeps_;
  std::vector<std::vector<std::uint8_t>> commands_;
  std::vector<transport::PcscCard> command_cards_;
  std::vector<std::uint32_t> dispositions_;
  bool keep_commands_ = true;
};

}  // namespace vx::sim
