// An HTTPS client for the tests, independent of the station's client: cpp-httplib's
// SSLClient with a client identity from the test PKI, trusting the test CA.
#pragma once

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_pki.hpp"
#include "vx/key_server/server.hpp"

namespace vx::key_server::testing {

enum class Identity { kStation, kNone, kOtherCa };

using Fields = std::vector<std::pair<std::string, std::string>>;

// Trusts ca.pem (or `trusted_ca`), verifies the server's name, presents the identity.
std::unique_ptr<httplib::SSLClient> make_client(std::uint16_t port, Identity identity = Identity::kStation,
                                                const std::string& trusted_ca = "ca.pem");

// URL-encoded form body of the fields, in order.
std::string form_body(const Fields& fields);

httplib::Result post_form(httplib::SSLClient& client, const std::string& path, const Fields& fields,
                          const std::optional<std::string>& token = std::nullopt);
httplib::Result put_form(httplib::SSLClient& client, const std::string& path, const Fields& fields,
                         const std::optional<std::string>& token = std::nullopt);

// Path part of a URL the server reports ("https://127.0.0.1:1234/x/y" -> "/x/y").
std::string path_of(const std::string& url);

struct Tokens {
  std::string access;
  std::string refresh;
};

// A password grant as the station makes it; fails the current test when it does not succeed.
Tokens password_grant(httplib::SSLClient& client, const KeyServer& server);
// A seed request; returns the seedUUID and the seed text.
std::pair<std::string, std::string> request_seed(httplib::SSLClient& client, const KeyServer& server,
                                                 const std::string& token);

}  // namespace vx::key_server::testing
