/*
 * Hands out random access and refresh tokens and remembers for each the moment it expires. Issuing
 * first drops expired entries, so the two maps do not grow with dead tokens as long as new ones
 * are asked for. The current time is passed in by the caller, and a token is dead from the exact
 * instant of its expiry on.
 */
#include "vx/key_server/tokens.hpp"

#include "vx/key_server/bytes.hpp"
#include "vx/key_server/crypto.hpp"

namespace vx::key_server {

namespace {

std::expected<std::string, std::string> new_token() {
  auto bytes = random_bytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  return to_base64url(*bytes);
}

}  // namespace

std::expected<IssuedTokens, std::string> TokenStore::issue(TimePoint now, const TokenLifetimes& lifetimes,
                                                           bool with_refresh_token) {
  prune(now);
  IssuedTokens issued;
  auto access = new_token();
  if (!access) return std::unexpected(access.error());
  issued.access_token = std::move(*access);
  issued.expires_in = lifetimes.access;
  access_.emplace(issued.access_token, now + lifetimes.access);
  if (with_refresh_token) {
    auto refresh = new_token();
    if (!refresh) return std::unexpected(refresh.error());
    issued.refresh_token = std::move(*refresh);
    issued.refresh_expires_in = lifetimes.refresh;
    refresh_.emplace(issued.refresh_token, now + lifetimes.refresh);
  }
  return issued;
}

bool TokenStore::redeem_refresh(std::string_view token, TimePoint now, bool rotate) {
  const auto it = refresh_.find(token);
  if (it == refresh_.end()) return false;
  // An expired entry is removed on the way out; with a lifetime of 60 s issued at 0, a call at 60
  // already fails.
  if (now >= it->second) {
    refresh_.erase(it);
    return false;
  }
  // With rotation a refresh token works once; without it the same token can be redeemed until it
  // expires.
  if (rotate) refresh_.erase(it);
  return true;
}

// Being const, this leaves an expired entry in place for the next prune.
bool TokenStore::access_valid(std::string_view token, TimePoint now) const {
  const auto it = access_.find(token);
  return it != access_.end() && now < it->second;
}

void TokenStore::revoke_all() {
  access_.clear();
  refresh_.clear();
}

void TokenStore::prune(TimePoint now) {
  std::erase_if(access_, [&](const auto& entry) { return entry.second <= now; });
  std::erase_if(refresh_, [&](const auto& entry) { return entry.second <= now; });
}

}  // namespace vx::key_server
