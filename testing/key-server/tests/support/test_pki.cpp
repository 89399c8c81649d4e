#include "support/test_pki.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace vx::key_server::testing {

int run_make_pki(const std::string& arguments, std::string& output, const std::string& environment) {
  const std::string command = environment + " '" VX_MAKE_PKI_SCRIPT "' " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[512];
  output.clear();
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One PKI in the build tree for every test program: CTest runs each test case as its own
// process, and making the RSA-4096 key for each would dominate the run. The first process
// makes it under a lock; the others wait for it and reuse it.
const TestPki& test_pki() {
  static const TestPki pki = [] {
    TestPki made;
    made.dir = VX_TEST_PKI_DIR;
    const std::filesystem::path lock_file = made.dir.string() + ".lock";
    const int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      std::cerr << "cannot lock " << lock_file << "\n";
      std::abort();
    }
    const std::filesystem::path complete = made.dir / ".complete";
    bool ready = std::filesystem::exists(complete);
    for (const char* name : {"ca.pem", "server.pem", "server.key", "client.pem", "client.key", "other-server.pem",
                             "other-client.pem", "signing.key", "signing-4096.key", "fob-ica.key", "ulvo-config.toml"}) {
      ready = ready && std::filesystem::exists(made.dir / name);
    }
    if (!ready) {
      std::string output;
      if (run_make_pki("'" + made.dir.string() + "' --rsa4096", output) != 0) {
        std::cerr << "make-pki.sh failed:\n" << output;
        std::abort();
      }
      std::ofstream(complete) << "made by the key server tests\n";
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return made;
  }();
  return pki;
}

ServerOptions server_options() {
  ServerOptions options;
  use_pki_folder(options, test_pki().dir);
  options.listen_host = "127.0.0.1";
  options.port = 0;
  return options;
}

}  // namespace vx::key_server::testing
