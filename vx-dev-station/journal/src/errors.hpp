// How failures of the journal file reach callers: values whose text starts with one fixed
// prefix and goes on with the reason. SQLiteCpp reports through exceptions; they stop here.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>

namespace vx::journal {

inline constexpr std::string_view kUnavailable = "production journal unavailable: ";

[[nodiscard]] inline std::string unavailable(std::string_view reason) {
  std::string text(kUnavailable);
  text += reason;
  return text;
}

// Runs `body`, which returns a std::expected<T, std::string>; what SQLite or the standard
// library throw inside becomes the unavailable error with their text as the reason.
template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& failure) {
    return std::unexpected(unavailable(failure.what()));
  }
}

}  // namespace vx::journal
