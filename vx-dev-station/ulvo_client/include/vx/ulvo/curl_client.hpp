// The HTTPS client on libcurl: mutual TLS with the station's identity held in memory, the
// configured CA as the only trust anchor (the system roots too only with
// `trust_system_roots`), and a total timeout per request.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "vx/ulvo/client_key.hpp"
#include "vx/ulvo/config.hpp"
#include "vx/ulvo/http.hpp"

namespace vx::ulvo {

// Reads the CA, the client certificate chain and the private key (decrypting it with the
// settings' passphrase) and builds one client with its own connection, so a changed
// identity is never reused. Errors, first failure wins:
// "read CA cert {path}: {error}", "parse CA cert {path}: {error}", "read client cert: {error}",
// "read key: {error}", the errors of client_key_pem (a passphrase that does not open the
// key says so), "load client identity: {error}", "build HTTP client: {error}".
// Server certificates are always verified unless `accept_invalid_certs` is set, which is
// logged as a warning before any file is read. Only HTTPS URLs are followed; redirects are not.
[[nodiscard]] std::expected<std::unique_ptr<HttpClient>, IdentityError> build_http_client(
    const UlvoClientSettings& settings);

}  // namespace vx::ulvo
