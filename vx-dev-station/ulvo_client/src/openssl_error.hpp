// OpenSSL's error queue as one line of text.
#pragma once

#include <string>
#include <string_view>

namespace vx::ulvo::detail {

// The reason of the oldest queued error ("bad decrypt"), or `fallback` when the queue is
// empty. Empties the queue, so that a later failure does not report this one.
[[nodiscard]] std::string openssl_error(std::string_view fallback);

}  // namespace vx::ulvo::detail
