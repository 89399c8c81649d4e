// The body of a usage report as the journal keeps it until the key server took it: the form
// the report sends, as JSON. It holds the product serial and the status word, never a key,
// token or seed. The container it reports is the journal row's own column.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vx::ulvo_flow {

struct UsageBody {
  std::string product_serial;
  bool operator==(const UsageBody&) const = default;
};

// {"productSerial":"VX-04a1b2c3","status":"success"}
[[nodiscard]] std::string usage_body_json(const UsageBody& body);

// The body of usage_body_json; anything else is "unreadable usage report: {detail}".
[[nodiscard]] std::expected<UsageBody, std::string> parse_usage_body(std::string_view json);

}  // namespace vx::ulvo_flow
