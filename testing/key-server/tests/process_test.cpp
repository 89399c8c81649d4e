// vx-key-server as a program: starts on the PKI folder, serves, prints request lines without
// secrets, and ends cleanly on SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/container_reader.hpp"
#include "support/tls_client.hpp"

namespace vx::key_server::testing {
namespace {

// Runs the server binary as a child process and checks it from outside: exit status, HTTPS answers
// and captured output. A test calls launch, which forks and returns at once. Tests that need the
// server then poll wait_for_port for the port it chose, send requests, and call stop to signal and
// reap it. The output and port files live in the shared test PKI folder, so each launch needs its
// own name.
struct Program {
  pid_t pid = -1;
  std::filesystem::path output;
  std::filesystem::path port_file;
};

Program launch(const std::vector<std::string>& extra_args, const std::string& name) {
  Program program;
  program.output = test_pki().dir / (name + ".out");
  program.port_file = test_pki().dir / (name + ".port");
  // The folder outlives a test run, so a port file left from an earlier run would otherwise be
  // read as this server's port.
  std::filesystem::remove(program.port_file);
  std::vector<std::string> args = {VX_KEY_SERVER_PATH, "--pki", test_pki().dir.string(), "--port", "0",
                                   "--port-file", program.port_file.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  program.pid = ::fork();
  if (program.pid == 0) {
    // Both streams share one open file and so one offset; stdout and stderr append to each other
    // instead of overwriting.
    const int fd = ::open(program.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // These pointers refer into args, which must stay unchanged until execv; the list has to end
    // with a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return program;
}

// Waits for the port file; 0 when the program ended first or never wrote it.
std::uint16_t wait_for_port(const Program& program) {
  // 600 rounds of 50 ms give the server about 30 seconds.
  for (int i = 0; i < 600; ++i) {  // a bound, not a timing expectation
    if (std::filesystem::exists(program.port_file)) {
      std::ifstream in(program.port_file);
      int port = 0;
      // A file that exists but holds no number yet fails this read, and the next round tries
      // again.
      if (in >> port) return static_cast<std::uint16_t>(port);
    }
    int status = 0;
    // This reaps the child, so after a 0 from here the pid must not be passed to stop.
    if (::waitpid(program.pid, &status, WNOHANG) == program.pid) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

int stop(const Program& program, int signal) {
  ::kill(program.pid, signal);
  int status = 0;
  ::waitpid(program.pid, &status, 0);
  // Death by signal maps above 128, for example 128 + 15 = 143 for an unhandled SIGTERM, so it
  // can't pass for a clean exit 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(KeyServerProgram, ServesAndStopsCleanlyOnEitherSignal) {
  for (const int signal : {SIGTERM, SIGINT}) {
    const Program program = launch({}, "program-" + std::to_string(signal));
    ASSERT_GT(program.pid, 0);
    const std::uint16_t port = wait_for_port(program);
    ASSERT_NE(port, 0) << read_text_file(program.output);

    auto client = make_client(port);
    auto result = post_form(*client, "/auth/realms/vx-test/protocol/openid-connect/token",
                            {{"grant_type", "password"}, {"client_id", "vx-station"}, {"username", ""}, {"password", ""}});
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    const std::string body = result->body;
    client.reset();

    EXPECT_EQ(stop(program, signal), 0);
    // Read after stop has reaped the process, so the shutdown line is included.
    const std::string output = read_text_file(program.output);
    EXPECT_NE(output.find("listening on https://127.0.0.1:" + std::to_string(port)), std::string::npos) << output;
    EXPECT_NE(output.find("[ulvo] url = \"https://127.0.0.1:" + std::to_string(port) + "/ulvo/api/v1\""),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("POST /auth/realms/vx-test/protocol/openid-connect/token -> 200"), std::string::npos)
        << output;
    EXPECT_NE(output.find(signal == SIGTERM ? "SIGTERM, stopping" : "SIGINT, stopping"), std::string::npos);
    const std::size_t at = body.find("\"access_token\":\"");
    ASSERT_NE(at, std::string::npos);
    // The search text "access_token":" is 16 characters with its quotes, so the token starts at at
    // + 16 and runs to the next quote.
    const std::string token = body.substr(at + 16, body.find('"', at + 16) - at - 16);
    EXPECT_EQ(output.find(token), std::string::npos) << "the access token reached the output";
  }
}

TEST(KeyServerProgram, MisbehaviourFlagsTakeEffect) {
  const Program program = launch({"--fail", "password-grant:503:1", "--quiet"}, "program-flags");
  const std::uint16_t port = wait_for_port(program);
  ASSERT_NE(port, 0) << read_text_file(program.output);
  auto client = make_client(port);
  const Fields grant = {{"grant_type", "password"}, {"client_id", "vx-station"}, {"username", ""}, {"password", ""}};
  // The count of 1 in the flag covers this grant alone; the identical one after it succeeds.
  EXPECT_EQ(post_form(*client, "/auth/realms/vx-test/protocol/openid-connect/token", grant)->status, 503);
  EXPECT_EQ(post_form(*client, "/auth/realms/vx-test/protocol/openid-connect/token", grant)->status, 200);
  client.reset();
  EXPECT_EQ(stop(program, SIGTERM), 0);
  EXPECT_EQ(read_text_file(program.output).find("POST "), std::string::npos) << "--quiet prints no request lines";
}

TEST(KeyServerProgram, BadUsageExitsWithTwo) {
  const Program program = launch({"--fail", "nowhere:500"}, "program-usage");
  // No port wait or signal here, as the program is expected to end by itself. A failed exec would
  // show as 127, not 2.
  int status = 0;
  ::waitpid(program.pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(read_text_file(program.output).find("unknown endpoint 'nowhere'"), std::string::npos);
}

}  // namespace
}  // namespace vx::key_server::testing
