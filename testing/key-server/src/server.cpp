/*
 * Runs the HTTPS front of the key server and hands each verified request to ServerCore. start()
 * checks the options, prepares keys and PKI, sets up TLS, binds the port and only then starts the
 * serving thread. The handler copies the HTTP request into an Incoming and the returned Answer
 * into the response. stop() wakes delayed answers, ends the accept loop and joins the thread; the
 * destructor calls it too. The remaining methods build URLs or forward to the core.
 */
#include "vx/key_server/server.hpp"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "server_core.hpp"
#include "vx/key_server/crypto.hpp"

namespace vx::key_server {

// State shared by the serving thread and stop(). listen_returned tells stop() that the accept loop
// has ended or never started, and stopped makes the shutdown run once.
struct KeyServer::Http {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::atomic<bool> listen_returned{false};
  std::once_flag stopped;
};

namespace {

// The server's TLS context: its identity, TLS 1.2 or newer, and a client certificate that
// chains to the CA required at the handshake.
bool set_up_tls(SSL_CTX& ctx, const ServerOptions& options, std::string& error) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  const std::string ca = options.ca_cert.string();
  if (SSL_CTX_use_certificate_chain_file(&ctx, options.server_cert.string().c_str()) != 1) {
    error = openssl_error("server certificate " + options.server_cert.string());
    return false;
  }
  // Loading the key is not enough: the second call confirms that it belongs to the certificate
  // loaded above, which is why the certificate comes first.
  if (SSL_CTX_use_PrivateKey_file(&ctx, options.server_key.string().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(&ctx) != 1) {
    error = openssl_error("server key " + options.server_key.string());
    return false;
  }
  if (SSL_CTX_load_verify_locations(&ctx, ca.c_str(), nullptr) != 1) {
    error = openssl_error("client CA " + ca);
    return false;
  }
  // The call above sets which CA client certificates are verified against. This list holds the CA
  // names sent to the client in the handshake, so that it can pick a matching certificate.
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str());
  if (names == nullptr) {
    error = openssl_error("client CA names " + ca);
    return false;
  }
  // The context takes ownership of names, so it must not be freed here.
  SSL_CTX_set_client_CA_list(&ctx, names);
  // SSL_VERIFY_PEER alone would still accept a client that sends no certificate; the second flag
  // makes that fail the handshake.
  SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return true;
}

// The handshake already refused clients without a good certificate; this is the second
// check, so that a change of the TLS set-up can never open the API.
bool peer_verified(const httplib::Request& request) {
  if (request.ssl == nullptr) return false;
  // SSL_get_verify_result also reports X509_V_OK when no certificate was presented, so the
  // certificate's presence is tested first. The get1 call returns an owned reference, hence the
  // X509_free.
  X509* peer = SSL_get1_peer_certificate(request.ssl);
  if (peer == nullptr) return false;
  X509_free(peer);
  return SSL_get_verify_result(request.ssl) == X509_V_OK;
}

}  // namespace

std::expected<std::unique_ptr<KeyServer>, std::string> KeyServer::start(ServerOptions options) {
  if (auto checked = check_options(options); !checked) return std::unexpected(checked.error());

  // Without a configured path, the signing key or fob PKI is generated afresh for this server.
  auto signer = options.signing_key.empty() ? SigningKey::generate(2048) : SigningKey::load(options.signing_key);
  if (!signer) return std::unexpected(signer.error());
  auto pki = options.fob_ica_key.empty() ? FobPki::generate()
                                         : FobPki::load(options.fob_root_cert, options.fob_ica_cert, options.fob_ica_key);
  if (!pki) return std::unexpected(pki.error());

  std::unique_ptr<KeyServer> self(new KeyServer());
  self->core_ = std::make_unique<ServerCore>(std::move(options), std::move(*signer), std::move(*pki));
  self->http_ = std::make_unique<Http>();
  // The options parameter has been moved from, so everything below must read the core's copy.
  const ServerOptions& opts = self->core_->options();

  // The set-up callback runs inside the SSLServer constructor, so capturing locals by reference
  // works. It leaves its message here, and is_valid() then reports the failure.
  std::string tls_error;
  self->http_->server = std::make_unique<httplib::SSLServer>(
      [&](SSL_CTX& ctx) { return set_up_tls(ctx, opts, tls_error); });
  if (!self->http_->server->is_valid()) {
    return std::unexpected(tls_error.empty() ? openssl_error("TLS set-up") : tls_error);
  }

  httplib::SSLServer& server = *self->http_->server;
  ServerCore* core = self->core_.get();
  // Holds a plain pointer to the core. That is valid because stop() joins the serving thread
  // before the destructor lets the core go.
  const auto handler = [core](const httplib::Request& request, httplib::Response& response) {
    if (!peer_verified(request)) {
      response.status = 403;
      response.set_content(R"({"error":"client certificate required"})", "application/json");
      return;
    }
    Incoming incoming;
    incoming.method = request.method;
    incoming.path = request.path;
    incoming.content_type = request.get_header_value("Content-Type");
    // An empty value counts as no header: clients differ in whether they send one at all.
    if (auto token = request.get_header_value("x-heliot-token"); !token.empty()) incoming.token = std::move(token);
    incoming.body = request.body;
    incoming.remote_addr = request.remote_addr;
    Answer answer = core->handle(incoming);
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    response.set_header("Cache-Control", "no-store");
    response.set_content(answer.body, answer.content_type);
  };
  // The patterns accept every path, so the core decides between 404 and 405 for these five
  // methods, and such requests are logged as well.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
  server.set_keep_alive_max_count(100);
  server.set_tcp_nodelay(true);  // answers go out at once, not after a delayed ACK
  server.set_read_timeout(std::chrono::seconds(10));

  // Binding happens here and not in the thread, so start() can report a failure and port_ is known
  // when it returns. Port 0 lets the system choose; both ways yield -1 on failure.
  const int port = opts.port == 0 ? server.bind_to_any_port(opts.listen_host)
                                  : (server.bind_to_port(opts.listen_host, opts.port) ? opts.port : -1);
  if (port <= 0) {
    return std::unexpected("cannot listen on " + opts.listen_host + ":" + std::to_string(opts.port));
  }
  self->port_ = static_cast<std::uint16_t>(port);
  // The thread captures the Http object and not self, because self is moved out to the caller
  // while the Http object stays at its address.
  Http* http = self->http_.get();
  http->thread = std::thread([http] {
    http->server->listen_after_bind();
    http->listen_returned = true;
  });
  return self;
}

KeyServer::~KeyServer() { stop(); }

void KeyServer::stop() {
  if (!http_) return;
  // Later calls do nothing, and a concurrent call waits until the first has finished.
  std::call_once(http_->stopped, [this] {
    // Has to come before the join, or a handler sleeping in a configured delay would hold up the
    // shutdown for the rest of it.
    core_->begin_stop();
    // There is no thread if start() failed before creating it; the destructor still comes through
    // here.
    if (!http_->thread.joinable()) return;
    // The serving thread may not have entered its accept loop yet; a stop before that would
    // be lost and the join would wait for ever.
    while (!http_->server->is_running() && !http_->listen_returned) std::this_thread::yield();
    http_->server->stop();
    http_->thread.join();
  });
}

std::string KeyServer::origin() const {
  const std::string& host = core_->options().listen_host;
  const bool ipv6 = host.find(':') != std::string::npos;
  return "https://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port_);
}
std::string KeyServer::iam_base_url() const { return origin() + core_->options().iam_prefix; }
std::string KeyServer::api_base_url() const { return origin() + core_->options().api_prefix; }
// Must match the token path that classify_request builds from the same prefix and realm.
std::string KeyServer::token_url() const {
  return iam_base_url() + "/" + core_->options().realm + "/protocol/openid-connect/token";
}
const ServerOptions& KeyServer::options() const { return core_->options(); }

Behaviour KeyServer::behaviour() const { return core_->behaviour(); }
void KeyServer::set_behaviour(Behaviour behaviour) {
  // Replaces the whole behaviour under the core's lock. The change runs before the call returns,
  // so the reference capture stays valid.
  core_->update_behaviour([&](Behaviour& current) { current = std::move(behaviour); });
}
void KeyServer::update_behaviour(const std::function<void(Behaviour&)>& change) { core_->update_behaviour(change); }
std::expected<void, std::string> KeyServer::patch_behaviour(const nlohmann::json& patch) {
  return core_->patch_behaviour(patch);
}
void KeyServer::reset() { core_->reset(); }
RequestLog KeyServer::request_log() const { return core_->request_log(); }
void KeyServer::clear_log() { core_->clear_log(); }
void KeyServer::advance_clock(std::chrono::seconds by) { core_->advance_clock(by); }
void KeyServer::revoke_tokens() { core_->revoke_tokens(); }
std::string KeyServer::signing_public_key_pem() const { return core_->signer().public_key_pem(); }
Bytes KeyServer::fob_root_der() const { return core_->pki().root_der(); }
Bytes KeyServer::fob_ica_der() const { return core_->pki().ica_der(); }

}  // namespace vx::key_server
