// Which readers' cards a worker of this process owns right now. A worker claims its reader
// before it starts and lets go when it ends; no second worker starts on a claimed reader,
// and no identification runs on it (the owning worker's messages say what happens there).
// Across processes the PC/SC transactions keep sequences apart.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace vx::station {

class ReaderClaims {
 public:
  // Held while a worker owns the reader; releases on destruction.
  class Claim {
   public:
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim(Claim&& other) noexcept : owner_(other.owner_), reader_(std::move(other.reader_)) { other.owner_ = nullptr; }
    Claim& operator=(Claim&&) = delete;
    ~Claim();

    [[nodiscard]] const std::string& reader() const { return reader_; }

   private:
    friend class ReaderClaims;
    Claim(ReaderClaims& owner, std::string reader) : owner_(&owner), reader_(std::move(reader)) {}
    ReaderClaims* owner_;
    std::string reader_;
  };

  // Nothing when another worker holds the reader.
  [[nodiscard]] std::optional<Claim> try_claim(const std::string& reader);
  [[nodiscard]] bool claimed(const std::string& reader) const;
  // Waits until the reader is free and claims it; gives up (nothing) as soon as `give_up`
  // says so, asked about every 50 ms.
  [[nodiscard]] std::optional<Claim> claim_when_free(const std::string& reader, const std::function<bool()>& give_up);
  // Waits until the reader is free, without claiming it; false when it gave up.
  [[nodiscard]] bool wait_until_free(const std::string& reader, const std::function<bool()>& give_up) const;

 private:
  void release(const std::string& reader);

  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  std::set<std::string> claimed_;
};

// The process-wide claims: the readers are the machine's.
[[nodiscard]] ReaderClaims& reader_claims();

}  // namespace vx::station
