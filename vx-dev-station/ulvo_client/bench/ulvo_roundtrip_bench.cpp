// Round trip of one seed request to the local key server over mutual TLS, on the PKI the
// tests use: on one client whose connection stays open, and on a new client each time
// (a full handshake with the client certificate). Building a client is measured apart,
// with the plain key and with the encrypted one the station keeps (PBKDF2 dominates that).
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "../tests/test_support.hpp"
#include "support/test_pki.hpp"
#include "vx/base/log.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "vx/key_server/server.hpp"
#include "vx/ulvo/api.hpp"
#include "vx/ulvo/client.hpp"
#include "vx/ulvo/curl_client.hpp"

namespace {

using namespace vx;
using namespace vx::ulvo;
namespace ks = vx::key_server;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "ulvo round-trip bench: " << what << "\n";
  std::abort();
}

struct Live {
  std::unique_ptr<ks::KeyServer> server;
  fixtures::TempDir dir{"vx-ulvo-bench"};
  UlvoClientSettings encrypted;  // the station's own settings
  UlvoClientSettings plain;      // the same key unencrypted, to leave PBKDF2 out
  std::unique_ptr<UlvoConnection> connection;
  std::string token;  // for requests on clients made without a login
};

UlvoClientSettings settings_for(const ks::KeyServer& server, const std::string& key_path, std::string_view passphrase) {
  const auto& pki = ks::testing::test_pki();
  UlvoClientSettings s;
  s.token_url = server.token_url();
  s.base_url = server.api_base_url();
  s.client_id = server.options().client_id;
  s.ca_certificate_path = pki.file("ca.pem").string();
  s.client_certificate_path = pki.file("client.pem").string();
  s.client_key_path = key_path;
  s.key_passphrase = SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()));
  s.timeout = std::chrono::milliseconds(10000);
  return s;
}

Live* g_live = nullptr;

Live& live() {
  static Live* made = [] {
    log::install(log::PipelineOptions{*log::Filter::parse("off"), nullptr, false, {}});
    auto* l = new Live;
    ks::ServerOptions options = ks::testing::server_options();
    options.behaviour.lifetimes.access = std::chrono::hours(24);
    auto server = ks::KeyServer::start(options);
    if (!server) fail(server.error());
    l->server = std::move(*server);

    const auto& pki = ks::testing::test_pki();
    l->encrypted = settings_for(*l->server, pki.file("client.key").string(), ks::testing::kTestPassphrase);
    const std::string pem = [&] {
      BIO* bio = BIO_new_file(pki.file("client.key").c_str(), "r");
      ossl::Pkey key(bio == nullptr ? nullptr
                                    : PEM_read_bio_PrivateKey(bio, nullptr, nullptr,
                                                              const_cast<char*>(ks::testing::kTestPassphrase)));
      BIO_free(bio);
      if (!key) fail("client.key does not open");
      return test::private_key_pem(key.get(), test::KeyFile::Plain);
    }();
    test::write_file(l->dir.path() / "client.key", pem);
    l->plain = settings_for(*l->server, (l->dir.path() / "client.key").string(), "");

    auto connection = connect(l->encrypted);
    if (!connection) fail(connection.error());
    l->connection = std::make_unique<UlvoConnection>(std::move(*connection));
    auto locked = l->connection->client()->lock();
    if (!locked) fail(locked.error());
    l->token = std::string(locked->access_token());
    g_live = l;
    return l;
  }();
  return *made;
}

void BM_SeedRequest_ReusedConnection(benchmark::State& state) {
  UlvoClient& client = *live().connection->client();
  for (auto _ : state) {
    auto seed = request_seed(client);
    if (!seed) {
      state.SkipWithError(seed.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(seed->seed_uuid);
  }
}
BENCHMARK(BM_SeedRequest_ReusedConnection)->Unit(benchmark::kMillisecond);

void BM_SeedRequest_NewClient(benchmark::State& state) {
  Live& l = live();
  for (auto _ : state) {
    auto http = build_http_client(l.plain);
    if (!http) {
      state.SkipWithError(http.error().text.c_str());
      break;
    }
    HttpRequest request;
    request.url = l.plain.base_url + "/seeds";
    request.headers.push_back({std::string(kTokenHeader), l.token});
    auto response = (*http)->send(request);
    if (!response || response->status != 200) {
      state.SkipWithError(response ? "seed request refused" : response.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(response->body.size());
  }
}
BENCHMARK(BM_SeedRequest_NewClient)->Unit(benchmark::kMillisecond);

void BM_BuildClient(benchmark::State& state) {
  Live& l = live();
  const UlvoClientSettings& settings = state.range(0) == 0 ? l.plain : l.encrypted;
  for (auto _ : state) {
    auto http = build_http_client(settings);
    if (!http) {
      state.SkipWithError(http.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(http->get());
  }
}
// 0: plain key; 1: the encrypted key, opened with its passphrase.
BENCHMARK(BM_BuildClient)->Arg(0)->Arg(1)->ArgName("encrypted_key")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The server's threads end before the process does.
  if (g_live != nullptr) {
    g_live->connection.reset();
    g_live->server->stop();
    delete g_live;
  }
  return 0;
}
