// A JSON Schema validator for the small part of draft 2020-12 our schemas use: type, enum,
// const, required, properties, additionalProperties, items, oneOf, anyOf and local $ref
// ("#/$defs/name"); $schema, $id, $defs, title, description and deprecated are annotations.
// A schema with any other keyword is refused when loaded, so nothing in it goes unchecked.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace vx::cli::testing {

class JsonSchema {
 public:
  // The error names the keyword that is not supported and where it stands.
  [[nodiscard]] static std::expected<JsonSchema, std::string> load(nlohmann::json schema);

  // The error names the value's path ("/reports/0/sent") and what is wrong with it.
  [[nodiscard]] std::expected<void, std::string> validate(const nlohmann::json& value) const;

 private:
  explicit JsonSchema(nlohmann::json root) : root_(std::move(root)) {}

  nlohmann::json root_;
};

}  // namespace vx::cli::testing
