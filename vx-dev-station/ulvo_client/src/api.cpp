/*
 * Carries the seed, container and usage-report calls of a UlvoClient over HTTP. Each call runs as
 * a callback of with_fresh_token, which hands it the locked client; the callback builds a path and
 * a form body, send_with_token adds the token header, and the answer becomes either a value or an
 * error string. Errors made by http_error open with the status, and http_status_of reads it back
 * out of the text, so those two must change together.
 */
#include "vx/ulvo/api.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log_target.hpp"
#include "secret_json.hpp"
#include "vx/base/log.hpp"

namespace vx::ulvo {
namespace {

using detail::kLog;
using detail::Json;

// Reports status 200 whichever 2xx the server sent, so http_status_of still finds a number. A 201
// without a seed reads "HTTP 200: malformed 2xx response: seed response contained no seed".
std::string malformed(std::string_view detail) { return http_error(200, fmt::format("malformed 2xx response: {}", detail)); }

// One request with the token header; no answer is status 0.
std::expected<HttpResponse, std::string> send_with_token(UlvoClient::Locked& client, HttpMethod method,
                                                         std::string path, std::string body) {
  // A view of the client's own token bytes, good only until store() replaces them. The lock the
  // caller holds keeps that from happening during the call.
  const std::string_view token = client.access_token();
  // Checked before anything is sent. The error names the header and leaves the token's text out.
  if (!is_valid_header_value(token)) {
    return std::unexpected(http_error(0, fmt::format("{}: the access token is not a valid header value", kTokenHeader)));
  }
  HttpRequest request;
  request.method = method;
  request.url = client.endpoints().base_url + path;
  request.headers.push_back({std::string(kTokenHeader), std::string(token)});
  request.body = std::move(body);
  auto response = client.http().send(request);
  // A transport failure gets status 0, which tells it apart from an answer the server gave.
  if (!response) return std::unexpected(http_error(0, response.error()));
  return response;
}

// An absent header and one with an unprintable value both come out as an empty string, so callers
// cannot tell them apart.
std::string value_or_empty(const HttpHeader* header) {
  if (header == nullptr || !is_printable_header_value(header->value)) return {};
  return header->value;
}

// The fallback name is tried only when the first is absent. A header found under the first name
// wins even if value_or_empty then drops its value.
const HttpHeader* first_of(std::span<const HttpHeader> headers, std::string_view name, std::string_view fallback) {
  const HttpHeader* header = find_header(headers, name);
  return header != nullptr ? header : find_header(headers, fallback);
}

}  // namespace

std::string http_error(std::uint16_t status, std::string_view message) { return fmt::format("HTTP {}: {}", status, message); }

std::expected<SeedGrant, std::string> read_seed_response(const HttpResponse& response) {
  if (!is_success(response.status)) return std::unexpected(http_error(response.status, server_text(response.body.view())));
  Json json;
  // Bound to json while it is still empty, so that every return below, the failing ones too, runs
  // the guard after the parsed seed has been moved in.
  const detail::WipeOnExit wipe(json);
  auto parsed = detail::parse_secret_json(response.body.view());
  if (!parsed) return std::unexpected(malformed(fmt::format("seed response: {}", parsed.error())));
  json = std::move(*parsed);
  if (!json.is_object()) return std::unexpected(malformed("seed response: expected a JSON object"));

  const auto seed = json.find("seed");
  if (seed == json.end() || !seed->is_string()) return std::unexpected(malformed("seed response contained no seed"));
  // A reference into json, so no further plain string of the seed is made on the way to
  // SecretBytes.
  const auto& seed_text = seed->get_ref<const std::string&>();
  if (seed_text.empty()) return std::unexpected(malformed("seed response contained an empty seed"));
  const auto uuid = json.find("seedUUID");
  if (uuid == json.end() || !uuid->is_string()) return std::unexpected(malformed("seed response contained no seedUUID"));

  SeedGrant grant;
  // The seed is the text's characters as they stand, with no hex or base64 decoding: "ab12" gives
  // the four bytes 61 62 31 32.
  grant.seed = SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(seed_text.data()), seed_text.size()));
  grant.seed_uuid = uuid->get<std::string>();
  return grant;
}

ContainerIds container_ids(std::span<const HttpHeader> headers) {
  return {value_or_empty(first_of(headers, "containeruuid", "cryptoDataContainerUUID")),
          value_or_empty(first_of(headers, "cryptodatacontainerid", "cryptocontainerid"))};
}

std::expected<SeedGrant, std::string> request_seed(UlvoClient& client) {
  return with_fresh_token(client, [](UlvoClient::Locked& locked) -> std::expected<SeedGrant, std::string> {
    auto response = send_with_token(locked, HttpMethod::Post, "/seeds", std::string());
    if (!response) return std::unexpected(response.error());
    return read_seed_response(*response);
  });
}

// "HTTP 404: gone" gives 404 and "HTTP 0: timeout" gives 0. A text that opens otherwise, such as
// "token refresh: IAM auth failed (HTTP 401): ...", gives nullopt, so a status from the token
// service is not taken for one from this API.
std::optional<std::uint16_t> http_status_of(std::string_view error) {
  constexpr std::string_view kPrefix = "HTTP ";
  if (!error.starts_with(kPrefix)) return std::nullopt;
  error.remove_prefix(kPrefix.size());
  std::uint16_t status = 0;
  const auto [end, failed] = std::from_chars(error.data(), error.data() + error.size(), status);
  // The test for the end of the text must stand before *end is read. "HTTP 404" without a colon
  // stops there, and "HTTP 70000: x" fails because the number does not fit 16 bits.
  if (failed != std::errc{} || end == error.data() || end == error.data() + error.size() || *end != ':') {
    return std::nullopt;
  }
  return status;
}

std::expected<GeneratedContainer, std::string> generate_container(UlvoClient& client, std::string_view type_id,
                                                                  std::string_view seed_uuid,
                                                                  std::string_view product_serial,
                                                                  std::string_view extra) {
  return with_fresh_token(client, [&](UlvoClient::Locked& locked) -> std::expected<GeneratedContainer, std::string> {
    std::vector<std::pair<std::string_view, std::string_view>> form{{"typeID", type_id}, {"seedUUID", seed_uuid}};
    // Empty optional fields are left out of the form instead of being sent as empty values.
    if (!product_serial.empty()) form.emplace_back("productSerial", product_serial);
    if (!extra.empty()) form.emplace_back("extra", extra);
    const std::string& base = locked.endpoints().base_url;
    log::debug(kLog, "POST {}/cryptoContainers: typeID={}, seedUUID={}, productSerial='{}', extra_len={}", base, type_id,
               seed_uuid, product_serial.empty() ? std::string_view("<absent>") : product_serial, extra.size());

    auto response = send_with_token(locked, HttpMethod::Post, "/cryptoContainers", encode_form(form));
    if (!response) return std::unexpected(response.error());
    log::debug(kLog, "generate_container response status: {}", response->status);
    // Unprintable values are logged as "?", so control characters in them cannot break up the log.
    for (const auto& header : response->headers) {
      log::debug(kLog, "  header: {}: {}", header.name,
                 is_printable_header_value(header.value) ? std::string_view(header.value) : std::string_view("?"));
    }
    // Read and logged before the status is checked, so a refused request still leaves its ids in
    // the log; the error itself does not carry them.
    ContainerIds ids = container_ids(response->headers);
    log::info(kLog, "container UUID: '{}'", ids.uuid);
    log::info(kLog, "container CID: '{}'", ids.cid);
    if (!is_success(response->status)) {
      return std::unexpected(http_error(response->status, server_text(response->body.view())));
    }
    const ByteView body = response->body.view();
    return GeneratedContainer{std::move(ids.uuid), std::move(ids.cid), response->status, Bytes(body.begin(), body.end())};
  });
}

std::expected<void, std::string> report_usage(UlvoClient& client, std::string_view container_uuid,
                                              std::string_view product_serial) {
  return with_fresh_token(client, [&](UlvoClient::Locked& locked) -> std::expected<void, std::string> {
    constexpr std::string_view kStatus = "success";
    log::debug(kLog, "PUT {}/cryptoContainers/{}: status='{}', productSerial='{}'", locked.endpoints().base_url,
               container_uuid, kStatus, product_serial);
    // The UUID is encoded as one path segment, so a slash inside it cannot change the path. Unlike
    // in generate_container, productSerial is sent even when it is empty.
    auto response = send_with_token(locked, HttpMethod::Put, "/cryptoContainers/" + encode_path_segment(container_uuid),
                                    encode_form({{"status", kStatus}, {"productSerial", product_serial}}));
    if (!response) return std::unexpected(response.error());
    const std::string body = server_text(response->body.view());
    // What the server says stays out of the operator's log: its size there, its text at debug.
    if (body.empty()) {
      log::info(kLog, "Report Usage response: HTTP {}, body: <empty>", response->status);
    } else {
      // The size is that of the raw body, while the test for emptiness looks at the text
      // server_text made of it. Both log branches run before the status check, so failures are
      // logged too.
      log::info(kLog, "Report Usage response: HTTP {}, body: <{} bytes, logged at debug>", response->status,
                response->body.size());
      log::debug(kLog, "Report Usage response body: {}", body);
    }
    if (!is_success(response->status)) return std::unexpected(http_error(response->status, body));
    return {};
  });
}

}  // namespace vx::ulvo
