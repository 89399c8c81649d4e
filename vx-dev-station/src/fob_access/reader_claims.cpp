#include "vx/station/reader_claims.hpp"

#include <chrono>

namespace vx::station {
namespace {

constexpr std::chrono::milliseconds kGiveUpCheck{50};

}  // namespace

ReaderClaims::Claim::~Claim() {
  if (owner_ != nullptr) owner_->release(reader_);
}

std::optional<ReaderClaims::Claim> ReaderClaims::try_claim(const std::string& reader) {
  std::lock_guard lock(mutex_);
  if (!claimed_.insert(reader).second) return std::nullopt;
  return Claim(*this, reader);
}

bool ReaderClaims::claimed(const std::string& reader) const {
  std::lock_guard lock(mutex_);
  return claimed_.contains(reader);
}

std::optional<ReaderClaims::Claim> ReaderClaims::claim_when_free(const std::string& reader,
                                                                  const std::function<bool()>& give_up) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (give_up && give_up()) return std::nullopt;
    if (!claimed_.contains(reader)) break;
    released_.wait_for(lock, kGiveUpCheck);
  }
  claimed_.insert(reader);
  return Claim(*this, reader);
}

bool ReaderClaims::wait_until_free(const std::string& reader, const std::function<bool()>& give_up) const {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (give_up && give_up()) return false;
    if (!claimed_.contains(reader)) return true;
    released_.wait_for(lock, kGiveUpCheck);
  }
}

void ReaderClaims::release(const std::string& reader) {
  {
    std::lock_guard lock(mutex_);
    claimed_.erase(reader);
  }
  released_.notify_all();
}

ReaderClaims& reader_claims() {
  // Never destroyed: detached workers may still let go of a claim while the process ends.
  static ReaderClaims* const claims = new ReaderClaims();
  return *claims;
}

}  // namespace vx::station
