// Reading what clients send: form bodies, the extra data JSON and request paths.
#include <gtest/gtest.h>

#include <random>

#include "support/fob_exchange.hpp"
#include "vx/key_server/extra_data.hpp"
#include "vx/key_server/form.hpp"
#include "vx/key_server/routes.hpp"

namespace vx::key_server {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct FormCase {
  const char* body;
  Fields fields;
};

TEST(KeyServerForm, ParsesTheFormsClientsSend) {
  const FormCase cases[] = {
      {"", {}},
      {"grant_type=password&client_id=vx-station&username=&password=",
       {{"grant_type", "password"}, {"client_id", "vx-station"}, {"username", ""}, {"password", ""}}},
      {"a=x%20y+z&b=%7B%22k%22%3A1%7D", {{"a", "x y z"}, {"b", "{\"k\":1}"}}},
      {"flag&&c=%2b", {{"flag", ""}, {"c", "+"}}},
      {"e=a=b", {{"e", "a=b"}}},
      {"%41=%c3%a9", {{"A", "\xc3\xa9"}}},
  };
  for (const auto& c : cases) {
    auto form = parse_form(c.body);
    ASSERT_TRUE(form) << c.body << ": " << form.error();
    EXPECT_EQ(form->fields, c.fields) << c.body;
  }
}

TEST(KeyServerForm, RefusesBadEscapesAndRepeatedNames) {
  for (const char* body : {"a=%", "a=%4", "a=%zz", "%g0=1", "a=1&a=2"}) {
    EXPECT_FALSE(parse_form(body)) << body;
  }
}

TEST(KeyServerForm, GetTellsMissingFromEmpty) {
  auto form = parse_form("empty=&x=1");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->get("empty"), std::optional<std::string>(""));
  EXPECT_EQ(form->get("missing"), std::nullopt);
}

TEST(KeyServerForm, ContentType) {
  EXPECT_TRUE(is_form_content_type("application/x-www-form-urlencoded"));
  EXPECT_TRUE(is_form_content_type("Application/X-WWW-Form-Urlencoded; charset=UTF-8"));
  EXPECT_FALSE(is_form_content_type("application/json"));
  EXPECT_FALSE(is_form_content_type(""));
}

class KeyServerExtraData : public ::testing::Test {
 protected:
  KeyServerExtraData() {
    std::mt19937 rng(20240601);  // fixed seed: the challenges only need to vary
    exchange_ = testing::simulated_exchange(development_keys(), rng);
    exchange_.uid_text = "04a1b2c3d4e5f60000aa";
    text_ = testing::extra_json(exchange_);
  }
  testing::FobExchange exchange_;
  std::string text_;
};

TEST_F(KeyServerExtraData, ReadsTheStationsForm) {
  auto request = parse_extra_data(text_, true);
  ASSERT_TRUE(request) << request.error() << "\n" << text_;
  EXPECT_EQ(request->key_version, 0x30);
  EXPECT_EQ(request->oef, "A73C");
  EXPECT_EQ(request->uid_text, exchange_.uid_text);
  EXPECT_EQ(to_hex(request->uid), exchange_.uid_text);
  EXPECT_EQ(request->key_bundle_type, "dev");
  EXPECT_EQ(request->host_challenge, exchange_.host);
  EXPECT_EQ(request->card_challenge, exchange_.card);
  EXPECT_EQ(request->card_cryptogram, exchange_.card_cryptogram);
  EXPECT_EQ(request->sequence_counter, exchange_.sequence_counter);
  EXPECT_EQ(request->station_id, "TPS-01");
  EXPECT_EQ(request->transaction_id, "TPS-01-04a1b2c3-1700000000");
}

struct Mutation {
  const char* from;
  const char* to;
  const char* error;  // part of the error text
  bool lenient_accepts;
};

// Each case changes one thing in a good extra data text.
TEST_F(KeyServerExtraData, NamesWhatIsWrong) {
  const std::string host = to_hex(exchange_.host);
  std::string upper_host = host;
  for (char& c : upper_host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Mutation cases[] = {
      {"{\"fob\"", "{ \"fob\"", "compact form", true},
      {"\"station_id\":\"TPS-01\",\"transaction_id\"", "\"transaction_id\"", "station_id is missing", false},
      {"\"keyBundleType\":\"dev\",", "", "keyBundleType is missing", false},
      {"\"key_version\":\"48\"", "\"key_version\":48", "fob.key_version must be a string", false},
      {"\"key_version\":\"48\"", "\"key_version\":\"256\"", "0..255", false},
      {"\"key_version\":\"48\"", "\"key_version\":\"048\"", "leading zeros", true},
      {"\"uid\":\"04a1b2c3d4e5f60000aa\"", "\"uid\":\"04A1B2C3D4E5F60000AA\"", "fob.uid must be lower-case", true},
      {"\"uid\":\"04a1b2c3d4e5f60000aa\"", "\"uid\":\"04a1b\"", "fob.uid must be non-empty hex", false},
      {host.c_str(), upper_host.c_str(), "scp03.host_challenge must be lower-case", true},
      {"\"sequence_counter\":\"000001\"", "\"sequence_counter\":\"0001\"", "scp03.sequence_counter must be 3 bytes",
       false},
      {"\"scp03\":{", "\"scp03\":[{", "not valid JSON", false},
      {"TPS-01-04a1b2c3-1700000000", "TPS-01-04a1b2c3-", "transaction_id must be", true},
      {"TPS-01-04a1b2c3-1700000000", "TPS-02-04a1b2c3-1", "transaction_id must be", true},
  };
  for (const auto& c : cases) {
    std::string text = text_;
    const std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, std::string(c.from).size(), c.to);
    auto strict = parse_extra_data(text, true);
    ASSERT_FALSE(strict) << text;
    EXPECT_NE(strict.error().find(c.error), std::string::npos) << strict.error();
    EXPECT_TRUE(strict.error().starts_with("extra: ")) << strict.error();
    EXPECT_EQ(parse_extra_data(text, false).has_value(), c.lenient_accepts) << text;
  }
}

TEST_F(KeyServerExtraData, RefusesNonObjects) {
  for (const char* text : {"", "[]", "\"x\"", "{\"fob\":1}"}) EXPECT_FALSE(parse_extra_data(text, false)) << text;
}

struct RouteCase {
  const char* method;
  const char* path;
  Route::Kind kind;
  const char* argument;
};

TEST(KeyServerRoutes, ClassifiesExactPaths) {
  const ServerOptions options;
  const RouteCase cases[] = {
      {"POST", "/auth/realms/vx-test/protocol/openid-connect/token", Route::Kind::kToken, ""},
      {"GET", "/auth/realms/vx-test/protocol/openid-connect/token", Route::Kind::kWrongMethod, ""},
      {"POST", "/auth/realms/other/protocol/openid-connect/token", Route::Kind::kNotFound, ""},
      {"POST", "/auth/realms//vx-test/protocol/openid-connect/token", Route::Kind::kNotFound, ""},
      {"POST", "/ulvo/api/v1/seeds", Route::Kind::kSeeds, ""},
      {"POST", "/ulvo/api/v1/seeds/", Route::Kind::kNotFound, ""},
      {"POST", "/ulvo/api/v1/cryptoContainers", Route::Kind::kContainers, ""},
      {"PUT", "/ulvo/api/v1/cryptoContainers", Route::Kind::kWrongMethod, ""},
      {"PUT", "/ulvo/api/v1/cryptoContainers/0f5e-uuid", Route::Kind::kUsage, "0f5e-uuid"},
      {"PUT", "/ulvo/api/v1/cryptoContainers/", Route::Kind::kUsage, ""},
      {"POST", "/ulvo/api/v1/cryptoContainers/abc", Route::Kind::kWrongMethod, ""},
      {"PUT", "/ulvo/api/v1/cryptoContainers/a/b", Route::Kind::kNotFound, ""},
      {"POST", "/ulvo/api/v1/cryptocontainers", Route::Kind::kNotFound, ""},
      {"GET", "/_admin/state", Route::Kind::kAdmin, "state"},
      {"GET", "/", Route::Kind::kNotFound, ""},
  };
  for (const auto& c : cases) {
    const Route route = classify_request(c.method, c.path, options);
    EXPECT_EQ(route.kind, c.kind) << c.method << " " << c.path;
    EXPECT_EQ(route.argument, c.argument) << c.method << " " << c.path;
  }
}

TEST(KeyServerRoutes, AdminPathsAreOrdinaryWhenAdminIsOff) {
  ServerOptions options;
  options.admin = false;
  EXPECT_EQ(classify_request("GET", "/_admin/state", options).kind, Route::Kind::kNotFound);
}

}  // namespace
}  // namespace vx::key_server
