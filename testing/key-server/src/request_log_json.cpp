/*
 * Turns a request log snapshot into one JSON object with a fixed set of top-level keys. Counters
 * go through counts() and form fields through fields_json(); a record that does not exist yet
 * becomes null, so readers need not test for a missing key.
 */
#include <nlohmann/json.hpp>

#include "vx/key_server/request_log.hpp"

namespace vx::key_server {

namespace {

using nlohmann::json;

// Walks kAllEndpoints and not the map, so an endpoint that was never called still appears, with 0.
json counts(const std::map<Endpoint, int>& map) {
  json out = json::object();
  for (const Endpoint endpoint : kAllEndpoints) {
    const auto it = map.find(endpoint);
    out[std::string(endpoint_name(endpoint))] = it == map.end() ? 0 : it->second;
  }
  return out;
}

// Each field becomes a [name, value] pair in an array. An object would lose the order of the
// fields and merge repeated names.
json fields_json(const std::vector<std::pair<std::string, std::string>>& fields) {
  json out = json::array();
  for (const auto& [name, value] : fields) out.push_back(json::array({name, value}));
  return out;
}

}  // namespace

json request_log_to_json(const RequestLog& log) {
  json out = {{"calls", counts(log.calls)},
              {"refused_token", counts(log.refused_token)},
              {"refused_other", log.refused_other},
              {"lines", log.lines}};
  if (log.last_container_request) {
    out["last_container_request"] = {{"body", log.last_container_request->body},
                                     {"fields", fields_json(log.last_container_request->fields)},
                                     {"status", log.last_container_request->status}};
  } else {
    out["last_container_request"] = nullptr;
  }
  if (log.last_usage) {
    out["last_usage"] = {{"container_uuid", log.last_usage->container_uuid},
                         {"body", log.last_usage->body},
                         {"fields", fields_json(log.last_usage->fields)},
                         {"status", log.last_usage->status}};
  } else {
    out["last_usage"] = nullptr;
  }
  // Starting from an explicit array makes an empty list come out as [], where a default json value
  // would be null.
  json containers = json::array();
  for (const auto& c : log.containers) {
    containers.push_back({{"uuid", c.uuid},
                          {"cid", c.cid},
                          {"seed_uuid", c.seed_uuid},
                          {"product_serial", c.product_serial},
                          {"fob_uid", c.fob_uid},
                          {"fesn", c.fesn},
                          {"spid", c.spid},
                          {"used", c.used}});
  }
  out["containers"] = containers;
  return out;
}

}  // namespace vx::key_server
