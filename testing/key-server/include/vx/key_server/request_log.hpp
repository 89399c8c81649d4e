// What the key server saw: calls per endpoint, refused calls, the last container request and
// usage report, and the containers it issued. Holds no tokens, passwords or seeds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vx/key_server/behaviour.hpp"

namespace vx::key_server {

struct UsageReport {
  std::string container_uuid;  // from the path, as sent
  std::string body;            // the raw form body
  std::vector<std::pair<std::string, std::string>> fields;
  int status = 0;              // what the server answered
};

struct ContainerRequest {
  std::string body;  // the raw form body
  std::vector<std::pair<std::string, std::string>> fields;
  int status = 0;
};

struct IssuedContainer {
  std::string uuid;
  std::string cid;
  std::string seed_uuid;
  std::string product_serial;  // empty when the request had none
  std::string fob_uid;         // hex, from the extra data
  std::string fesn;
  std::string spid;
  bool used = false;           // a usage report was accepted
};

struct RequestLog {
  std::map<Endpoint, int> calls;          // every call that reached an endpoint
  std::map<Endpoint, int> refused_token;  // of those, refused for a missing or invalid token
  int refused_other = 0;                  // unknown paths, wrong methods, admin from afar
  std::vector<std::string> lines;         // "POST /path -> 200", oldest first
  std::optional<ContainerRequest> last_container_request;
  std::optional<UsageReport> last_usage;
  std::vector<IssuedContainer> containers;  // in issue order

  [[nodiscard]] int count(Endpoint endpoint) const {
    const auto it = calls.find(endpoint);
    return it == calls.end() ? 0 : it->second;
  }
};

[[nodiscard]] nlohmann::json request_log_to_json(const RequestLog& log);

}  // namespace vx::key_server
