/*
 * Turns a usage report into the JSON text kept in the journal and reads it back for a resend; the
 * reader needs just the serial and ignores the status.
 */
#include "vx/ulvo_flow/usage_body.hpp"

#include <nlohmann/json.hpp>

namespace vx::ulvo_flow {
namespace {

std::unexpected<std::string> unreadable(std::string_view detail) {
  return std::unexpected("unreadable usage report: " + std::string(detail));
}

}  // namespace

std::string usage_body_json(const UsageBody& body) {
  const nlohmann::json object = {{"productSerial", body.product_serial}, {"status", "success"}};
  // Compact output; the replace handler substitutes invalid UTF-8 in the serial where dump would
  // otherwise throw.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<UsageBody, std::string> parse_usage_body(std::string_view json) {
  // With exceptions off, malformed text comes back as a discarded value.
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return unreadable("not a JSON object");
  const auto serial = parsed.find("productSerial");
  if (serial == parsed.end() || !serial->is_string()) return unreadable("no productSerial");
  return UsageBody{serial->get<std::string>()};
}

}  // namespace vx::ulvo_flow
