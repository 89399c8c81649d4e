#include "json_schema.hpp"

#include <array>
#include <string_view>

namespace vx::cli::testing {
namespace {

using nlohmann::json;
using Result = std::expected<void, std::string>;

constexpr std::array<std::string_view, 10> kChecked = {"type",       "enum",  "const", "required", "properties",
                                                       "additionalProperties", "items", "oneOf", "anyOf", "$ref"};
constexpr std::array<std::string_view, 6> kAnnotations = {"$schema", "$id", "$defs", "title", "description",
                                                          "deprecated"};

bool one_of(std::string_view word, auto list) {
  for (const auto& item : list) {
    if (item == word) return true;
  }
  return false;
}

Result refuse(const std::string& where, const std::string& what) { return std::unexpected(where + ": " + what); }

// Every keyword of the schema and of the schemas within it is one we check or an annotation.
Result check_keywords(const json& schema, const std::string& where) {
  if (schema.is_boolean()) return {};
  if (!schema.is_object()) return refuse(where, "a schema is an object or a boolean");
  for (const auto& [key, value] : schema.items()) {
    if (!one_of(key, kChecked) && !one_of(key, kAnnotations)) return refuse(where, "unsupported keyword " + key);
  }
  const auto within = [&](const char* key) -> Result {
    const auto found = schema.find(key);
    if (found == schema.end()) return {};
    if (found->is_array()) {
      for (std::size_t i = 0; i < found->size(); ++i) {
        if (auto checked = check_keywords((*found)[i], where + "/" + key + "/" + std::to_string(i)); !checked) {
          return checked;
        }
      }
      return {};
    }
    if (std::string_view(key) == "properties" || std::string_view(key) == "$defs") {
      for (const auto& [name, sub] : found->items()) {
        if (auto checked = check_keywords(sub, where + "/" + key + "/" + name); !checked) return checked;
      }
      return {};
    }
    return check_keywords(*found, where + "/" + key);
  };
  for (const char* key : {"properties", "additionalProperties", "items", "oneOf", "anyOf", "$defs"}) {
    if (auto checked = within(key); !checked) return checked;
  }
  return {};
}

bool has_type(const json& value, std::string_view type) {
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_boolean();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  return false;
}

class Validator {
 public:
  explicit Validator(const json& root) : root_(root) {}

  Result check(const json& schema, const json& value, const std::string& path) const {
    if (schema.is_boolean()) return schema.get<bool>() ? Result{} : refuse(path, "no value is allowed here");
    if (const auto ref = schema.find("$ref"); ref != schema.end()) {
      const std::string target = ref->get<std::string>();
      if (!target.starts_with('#')) return refuse(path, "only local references are supported: " + target);
      const json::json_pointer pointer(target.substr(1));
      if (!root_.contains(pointer)) return refuse(path, "the reference " + target + " names nothing");
      if (auto checked = check(root_.at(pointer), value, path); !checked) return checked;
    }
    if (const auto type = schema.find("type"); type != schema.end()) {
      bool matches = false;
      for (const auto& name : type->is_array() ? *type : json::array({*type})) {
        matches = matches || has_type(value, name.get<std::string>());
      }
      if (!matches) return refuse(path, "expected type " + type->dump() + ", got " + value.dump());
    }
    if (const auto constant = schema.find("const"); constant != schema.end() && *constant != value) {
      return refuse(path, "expected " + constant->dump() + ", got " + value.dump());
    }
    if (const auto choices = schema.find("enum"); choices != schema.end()) {
      bool listed = false;
      for (const auto& choice : *choices) listed = listed || choice == value;
      if (!listed) return refuse(path, value.dump() + " is not one of " + choices->dump());
    }
    if (value.is_object()) {
      if (auto checked = check_object(schema, value, path); !checked) return checked;
    }
    if (const auto items = schema.find("items"); items != schema.end() && value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto checked = check(*items, value[i], path + "/" + std::to_string(i)); !checked) return checked;
      }
    }
    if (const auto branches = schema.find("oneOf"); branches != schema.end()) {
      if (auto checked = check_branches(*branches, value, path, true); !checked) return checked;
    }
    if (const auto branches = schema.find("anyOf"); branches != schema.end()) {
      if (auto checked = check_branches(*branches, value, path, false); !checked) return checked;
    }
    return {};
  }

 private:
  Result check_object(const json& schema, const json& value, const std::string& path) const {
    if (const auto required = schema.find("required"); required != schema.end()) {
      for (const auto& name : *required) {
        if (!value.contains(name.get<std::string>())) return refuse(path, "missing " + name.get<std::string>());
      }
    }
    const auto properties = schema.find("properties");
    const auto additional = schema.find("additionalProperties");
    for (const auto& [name, member] : value.items()) {
      const std::string at = path + "/" + name;
      if (properties != schema.end() && properties->contains(name)) {
        if (auto checked = check(properties->at(name), member, at); !checked) return checked;
      } else if (additional != schema.end()) {
        if (additional->is_boolean() && !additional->get<bool>()) return refuse(at, "is not a known field");
        if (auto checked = check(*additional, member, at); !checked) return checked;
      }
    }
    return {};
  }

  // oneOf: exactly one branch matches; anyOf: at least one.
  Result check_branches(const json& branches, const json& value, const std::string& path, bool exactly_one) const {
    std::string failures;
    std::vector<std::size_t> matched;
    for (std::size_t i = 0; i < branches.size(); ++i) {
      if (auto checked = check(branches[i], value, path); checked) {
        matched.push_back(i);
      } else {
        failures += "\n  [" + std::to_string(i) + "] " + checked.error();
      }
    }
    const char* keyword = exactly_one ? "oneOf" : "anyOf";
    if (matched.empty()) return refuse(path, std::string("matches no branch of ") + keyword + ":" + failures);
    if (exactly_one && matched.size() > 1) {
      return refuse(path, "matches " + std::to_string(matched.size()) + " branches of oneOf, not one");
    }
    return {};
  }

  const json& root_;
};

}  // namespace

std::expected<JsonSchema, std::string> JsonSchema::load(nlohmann::json schema) {
  if (auto checked = check_keywords(schema, "#"); !checked) return std::unexpected(checked.error());
  return JsonSchema(std::move(schema));
}

std::expected<void, std::string> JsonSchema::validate(const nlohmann::json& value) const {
  return Validator(root_).check(root_, value, "");
}

}  // namespace vx::cli::testing
