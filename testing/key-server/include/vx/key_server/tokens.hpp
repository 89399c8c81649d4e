// The identity server's token bookkeeping: opaque access and refresh tokens with their
// expiry. Pure: the caller passes the time, so expiry is tested without waiting.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace vx::key_server {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

struct TokenLifetimes {
  std::chrono::seconds access{300};
  std::chrono::seconds refresh{1800};
};

struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;  // empty when none was issued
  std::chrono::seconds expires_in{0};
  std::chrono::seconds refresh_expires_in{0};
};

class TokenStore {
 public:
  [[nodiscard]] std::expected<IssuedTokens, std::string> issue(TimePoint now, const TokenLifetimes& lifetimes,
                                                               bool with_refresh_token);
  // True for a known refresh token that has not expired; with `rotate` it is used up, so
  // the next refresh must use the one issued with it.
  [[nodiscard]] bool redeem_refresh(std::string_view token, TimePoint now, bool rotate);
  // A token is valid from its issue until (not including) issue + lifetime.
  [[nodiscard]] bool access_valid(std::string_view token, TimePoint now) const;
  // Forgets every token: the next request needs a password grant.
  void revoke_all();

 private:
  void prune(TimePoint now);
  std::map<std::string, TimePoint, std::less<>> access_;
  std::map<std::string, TimePoint, std::less<>> refresh_;
};

}  // namespace vx::key_server
