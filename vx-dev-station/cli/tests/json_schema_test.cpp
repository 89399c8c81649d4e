// The test validator of the JSON lines' schema: each keyword it takes, told right from wrong,
// and a schema with a keyword it does not take refused rather than half checked.
#include <gtest/gtest.h>

#include "json_schema.hpp"

namespace vx::cli::testing {
namespace {

using nlohmann::json;

TEST(JsonSchemaValidator, EachKeywordTellsRightFromWrong) {
  const json schema = json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "oneOf": [{"$ref": "#/$defs/fob"}, {"$ref": "#/$defs/event"}],
    "$defs": {
      "fob": {
        "type": "object",
        "properties": {
          "command": {"const": "production"},
          "uid": {"type": ["string", "null"], "deprecated": true},
          "stage": {"enum": ["SCP03", "VALIDATION", null]},
          "attempts": {"type": "integer"},
          "reports": {"type": "array", "items": {"type": "object", "required": ["sent"],
                                                 "properties": {"sent": {"type": "boolean"}}}}
        },
        "required": ["command", "uid"],
        "additionalProperties": false
      },
      "event": {"type": "object", "required": ["event"], "properties": {"event": {"anyOf": [{"const": "step"}, {"const": "note"}]}}}
    }
  })");
  const auto loaded = JsonSchema::load(schema);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  struct Case {
    const char* value;
    const char* error;  // null: valid; else a piece of the error
  };
  const Case cases[] = {
      {R"({"command":"production","uid":null,"stage":"SCP03","attempts":2,"reports":[{"sent":true}]})", nullptr},
      {R"({"command":"production","uid":"04a1"})", nullptr},
      {R"({"event":"note"})", nullptr},
      {R"({"command":"provision","uid":null})", "expected \"production\""},
      {R"({"command":"production"})", "missing uid"},
      {R"({"command":"production","uid":7})", "/uid: expected type"},
      {R"({"command":"production","uid":null,"stage":"scp03"})", "is not one of"},
      {R"({"command":"production","uid":null,"attempts":1.5})", "/attempts: expected type \"integer\""},
      {R"({"command":"production","uid":null,"reports":[{"sent":true},{"sent":"yes"}]})", "/reports/1/sent"},
      {R"({"command":"production","uid":null,"reports":[{}]})", "/reports/0: missing sent"},
      {R"({"command":"production","uid":null,"extra":1})", "/extra: is not a known field"},
      {R"({"event":"verdict"})", "matches no branch of anyOf"},
      {R"([1])", "matches no branch of oneOf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto result = loaded->validate(json::parse(c.value));
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
  }
}

TEST(JsonSchemaValidator, OneOfWantsExactlyOneBranch) {
  const auto loaded = JsonSchema::load(json::parse(R"({"oneOf": [{"type": "string"}, {"enum": ["a", 1]}]})"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(loaded->validate("b").has_value());
  EXPECT_TRUE(loaded->validate(1).has_value());
  const auto both = loaded->validate("a");
  ASSERT_FALSE(both.has_value());
  EXPECT_NE(both.error().find("matches 2 branches of oneOf"), std::string::npos) << both.error();
}

TEST(JsonSchemaValidator, RefusesWhatItCannotCheck) {
  struct Case {
    const char* schema;
    const char* error;
  };
  const Case cases[] = {
      {R"({"type": "string", "pattern": "^[0-9a-f]+$"})", "#: unsupported keyword pattern"},
      {R"({"properties": {"n": {"type": "integer", "minimum": 0}}})", "#/properties/n: unsupported keyword minimum"},
      {R"({"$defs": {"a": {"allOf": []}}})", "#/$defs/a: unsupported keyword allOf"},
      {R"({"oneOf": [{"type": "null"}, 3]})", "#/oneOf/1: a schema is an object or a boolean"},
  };
  for (const auto& c : cases) {
    const auto loaded = JsonSchema::load(json::parse(c.schema));
    ASSERT_FALSE(loaded.has_value()) << c.schema;
    EXPECT_EQ(loaded.error(), c.error);
  }
  const auto dangling = JsonSchema::load(json::parse(R"({"$ref": "#/$defs/missing"})"));
  ASSERT_TRUE(dangling.has_value());
  const auto result = dangling->validate(1);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("names nothing"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace vx::cli::testing
