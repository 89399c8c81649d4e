// The card work running in this process and the station's stop word. Every worker thread
// holds a ticket while it runs, so the program can tell whether a fob is being written, ask
// the workers to stop (no new fob and no further attempt is started), and wait a bounded
// time for them to end before it lets the process go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vx::station {

class CardWork {
 public:
  enum class Kind { Reads, Writes };

  // Held for the whole of a worker's run; ends its entry on destruction.
  class Ticket {
   public:
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket(Ticket&& other) noexcept : owner_(other.owner_), kind_(other.kind_) { other.owner_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class CardWork;
    Ticket(CardWork& owner, Kind kind) : owner_(&owner), kind_(kind) {}
    CardWork* owner_;
    Kind kind_;
  };

  [[nodiscard]] Ticket begin(Kind kind);

  [[nodiscard]] std::size_t running() const;
  // A worker that writes fobs is running.
  [[nodiscard]] bool writing() const;

  void request_stop();
  [[nodiscard]] bool stop_requested() const;

  // True once no worker runs; false when `limit` passed first.
  [[nodiscard]] bool wait_idle(std::chrono::milliseconds limit) const;

 private:
  void end(Kind kind);

  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  std::size_t readers_ = 0;
  std::size_t writers_ = 0;
  bool stop_ = false;
};

// The process-wide record: the window's and the command line's workers.
[[nodiscard]] CardWork& card_work();

// Runs `body` on a detached thread that holds a ticket of `kind` (in the process-wide
// record) until everything the body holds is gone. Throws std::system_error when the system
// cannot start a thread, as std::thread does.
template <class Body>
void start_tracked(CardWork::Kind kind, Body body) {
  auto ticket = std::make_shared<CardWork::Ticket>(card_work().begin(kind));
  std::thread([ticket = std::move(ticket), body = std::move(body)]() mutable {
    {
      auto run = std::move(body);
      run();
    }
    ticket.reset();
  }).detach();
}

}  // namespace vx::station
