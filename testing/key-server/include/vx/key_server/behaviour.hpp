// What the key server does at run time, including its misbehaviour on demand. Every field
// can be changed while the server runs (KeyServer::update_behaviour, or the admin endpoint
// with the JSON form below).
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vx/key_server/fob_container.hpp"
#include "vx/key_server/tokens.hpp"

namespace vx::key_server {

// The calls a client makes; the token endpoint counts as two, one per grant.
enum class Endpoint { kPasswordGrant, kRefreshGrant, kSeeds, kContainers, kUsage };
inline constexpr Endpoint kAllEndpoints[] = {Endpoint::kPasswordGrant, Endpoint::kRefreshGrant, Endpoint::kSeeds,
                                             Endpoint::kContainers, Endpoint::kUsage};

// "password-grant", "refresh-grant", "seeds", "containers", "usage".
[[nodiscard]] std::string_view endpoint_name(Endpoint endpoint);
[[nodiscard]] std::optional<Endpoint> parse_endpoint(std::string_view name);

// Identifier headers of a container answer.
enum class ContainerHeaders {
  kPrimary,       // containeruuid, cryptodatacontainerid
  kFallback,      // cryptoDataContainerUUID, cryptocontainerid
  kNone,          // neither
  kNonPrintable,  // the primary names with values holding a non-printable byte
};

// The body of a seed answer.
enum class SeedAnswer {
  kNormal,           // {"seed": ..., "seedUUID": ...}
  kEmptySeed,        // "seed": ""
  kNumericSeed,      // "seed": 12345
  kNoSeedUuid,       // no "seedUUID" member
  kEmptySeedUuid,    // "seedUUID": ""
  kNotJson,          // a text that is not JSON
  kTrailingGarbage,  // the normal object followed by more than white space
};

// An answer given instead of the real one.
struct InjectedFailure {
  int status = 500;
  std::string body = "injected failure";
  int remaining = 1;  // calls it still applies to; negative: every call
};

struct Behaviour {
  TokenLifetimes lifetimes;
  bool issue_refresh_tokens = true;
  bool refresh_omits_refresh_token = false;  // a refresh answer without a new refresh token (the old stays valid)
  bool refresh_omits_access_token = false;   // a refresh answer without access_token
  bool omit_expires_in = false;              // token answers without expires_in

  int seed_status = 200;
  SeedAnswer seed_answer = SeedAnswer::kNormal;
  std::optional<std::string> seed_text;  // sent as "seed" instead of the real one

  ContainerFaults container;
  ContainerHeaders container_headers = ContainerHeaders::kPrimary;
  bool check_card_cryptogram = true;  // refuse extra data whose card cryptogram the keys do not give
  bool strict_extra = true;           // insist on the station's exact extra data form

  int usage_status = 200;
  std::string usage_body;  // empty by default

  std::map<Endpoint, InjectedFailure> failures;
  std::map<Endpoint, std::chrono::milliseconds> delays;
};

// JSON form (also the admin endpoint's): every field by its snake_case name, enums as
// kebab-case texts, "container" as an object, "failures" and "delays_ms" keyed by endpoint
// name, lifetimes as "access_token_lifetime_s" / "refresh_token_lifetime_s".
[[nodiscard]] nlohmann::json behaviour_to_json(const Behaviour& behaviour);
// Applies the members present in `patch` to `behaviour`; unknown members and wrong types
// are errors and leave `behaviour` unchanged.
[[nodiscard]] std::expected<void, std::string> apply_behaviour_patch(Behaviour& behaviour,
                                                                     const nlohmann::json& patch);

}  // namespace vx::key_server
