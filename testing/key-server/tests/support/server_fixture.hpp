// A key server on the test PKI, started in-process on an ephemeral port for each test, with
// a client that presents the station's certificate.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/tls_client.hpp"
#include "vx/key_server/server.hpp"

namespace vx::key_server::testing {

class ServerTest : public ::testing::Test {
 protected:
  // Tests may change the options before calling start().
  void SetUp() override { options_ = server_options(); }
  void TearDown() override {
    if (server_) server_->stop();
  }

  void start() {
    auto started = KeyServer::start(options_);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    client_ = make_client(server_->port());
  }

  std::string api(const std::string& rest) const { return path_of(server_->api_base_url()) + rest; }
  std::string token_path() const { return path_of(server_->token_url()); }

  ServerOptions options_;
  std::unique_ptr<KeyServer> server_;
  std::unique_ptr<httplib::SSLClient> client_;
};

}  // namespace vx::key_server::testing
