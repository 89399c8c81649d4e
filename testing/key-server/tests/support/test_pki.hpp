// The test PKI, made by make-pki.sh at test time into the build tree and shared by the test
// programs (nothing generated is kept in the source tree).
#pragma once

#include <filesystem>
#include <string>

#include "vx/key_server/options.hpp"

namespace vx::key_server::testing {

inline constexpr const char* kTestPassphrase = "vx-test-passphrase";

struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path file(const std::string& name) const { return dir / name; }
};

// Makes the PKI on first use; aborts the test program with the script's output when the
// script fails.
const TestPki& test_pki();

// Server options on the test PKI: 127.0.0.1, port 0, quiet.
ServerOptions server_options();

// Runs make-pki.sh with the given arguments; returns its exit status. The output goes to
// `output` (stdout and stderr).
int run_make_pki(const std::string& arguments, std::string& output, const std::string& environment = {});

}  // namespace vx::key_server::testing
