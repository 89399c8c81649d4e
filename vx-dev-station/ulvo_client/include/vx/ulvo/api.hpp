// The three key server calls: a seed for the container key, one crypto container per fob,
// and the usage report. Each runs with a fresh token and the client locked throughout.
// HTTP-level failures read "HTTP {status}: {message}": status 0 when no answer came (the
// message is the transport's), the answer's status with its body for a status outside
// 200..299, and 200 with "malformed 2xx response: {detail}" for a 2xx answer that is unusable.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"
#include "vx/ulvo/client.hpp"
#include "vx/ulvo/http.hpp"

namespace vx::ulvo {

inline constexpr std::string_view kTokenHeader = "x-heliot-token";

struct SeedGrant {
  SecretBytes seed;  // the text the container key is derived from (non-empty)
  std::string seed_uuid;

  [[nodiscard]] std::string_view seed_text() const {
    return {reinterpret_cast<const char*>(seed.data()), seed.size()};
  }
};

struct GeneratedContainer {
  std::string container_uuid;  // empty when the answer names none
  std::string container_cid;   // empty when the answer names none
  std::uint16_t status = 0;
  Bytes data;  // the response body exactly
};

struct ContainerIds {
  std::string uuid;
  std::string cid;
};

// POST {base}/seeds with an empty form.
[[nodiscard]] std::expected<SeedGrant, std::string> request_seed(UlvoClient& client);

// POST {base}/cryptoContainers with typeID and seedUUID, and productSerial and extra when
// they are not empty.
[[nodiscard]] std::expected<GeneratedContainer, std::string> generate_container(UlvoClient& client,
                                                                                std::string_view type_id,
                                                                                std::string_view seed_uuid,
                                                                                std::string_view product_serial,
                                                                                std::string_view extra);

// The HTTP status an error of the calls above names ("HTTP 422: ..."); nothing for an error
// that has none (no answer, an unreadable one).
[[nodiscard]] std::optional<std::uint16_t> http_status_of(std::string_view error);
// The server answered that it cannot process the fob's INITIALIZE UPDATE exchange (422): the
// card's cryptogram does not match its keys. Asking again with the same card cannot help.
inline constexpr std::uint16_t kCardDataRefused = 422;

// PUT {base}/cryptoContainers/{container_uuid} with status=success and productSerial.
[[nodiscard]] std::expected<void, std::string> report_usage(UlvoClient& client, std::string_view container_uuid,
                                                            std::string_view product_serial);

// The pieces above that need no server.

// "HTTP {status}: {message}".
[[nodiscard]] std::string http_error(std::uint16_t status, std::string_view message);
// The seed answer: its status class, then one JSON object with string members "seed"
// (non-empty) and "seedUUID". Details: "seed response: {error}", "seed response contained no
// seed", "seed response contained an empty seed", "seed response contained no seedUUID".
[[nodiscard]] std::expected<SeedGrant, std::string> read_seed_response(const HttpResponse& response);
// UUID from "containeruuid", else "cryptoDataContainerUUID"; CID from "cryptodatacontainerid",
// else "cryptocontainerid". Names compared without regard to case; the first header found
// decides, and a value that is not printable ASCII gives an empty identifier.
[[nodiscard]] ContainerIds container_ids(std::span<const HttpHeader> headers);

}  // namespace vx::ulvo
