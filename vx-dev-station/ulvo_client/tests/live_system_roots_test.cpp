// The key server's certificate must chain to the CA the configuration names: a server whose
// certificate comes from a CA the machine trusts, but the configuration does not name, is
// refused unless trust_system_roots is set.
//
// "The machine trusts" is made real for libcurl: OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR do
// not reach it (it loads the CA file and folder it was built with), so the test runs its
// client in a private user and mount namespace in which that folder is replaced by a store
// holding the unrelated CA, both as the bundle file and as a hashed link. Outside it, the
// machine's real store does not know that CA, which the test checks too.
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "live_support_test.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "vx/ulvo/client.hpp"

namespace vx::ulvo::live {
namespace {

using ks::Endpoint;

// Where libcurl looks for the machine's roots: its CA file's folder and its CA folder.
std::vector<std::filesystem::path> system_store_folders() {
  std::vector<std::filesystem::path> folders;
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return folders;
  char* file = nullptr;
  char* folder = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) {
    folders.push_back(std::filesystem::path(file).parent_path());
  }
  if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &folder) == CURLE_OK && folder != nullptr &&
      (folders.empty() || folders.front() != folder)) {
    folders.emplace_back(folder);
  }
  curl_easy_cleanup(handle);
  return folders;
}

std::string curl_ca_file_name() {
  CURL* handle = curl_easy_init();
  char* file = nullptr;
  std::string name;
  if (handle != nullptr && curl_easy_getinfo(handle, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) {
    name = std::filesystem::path(file).filename().string();
  }
  if (handle != nullptr) curl_easy_cleanup(handle);
  return name;
}

// A folder that serves as the machine's trust store: `ca_pem` as the bundle libcurl reads
// and under its subject hash, as a CA folder is laid out.
void make_store(const std::filesystem::path& folder, const std::string& bundle_name, const std::string& ca_pem) {
  std::ofstream(folder / bundle_name) << ca_pem;
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(ca, nullptr);
  std::ofstream(folder / fmt::format("{:08x}.0", X509_subject_name_hash(ca))) << ca_pem;
  X509_free(ca);
}

bool write_proc(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Runs `body` in a child process with its own user and mount namespaces in which `store` is
// mounted over each of `targets`; gives what the body returned, or why the namespace could
// not be made (then the error starts with "namespace: ").
std::expected<std::string, std::string> with_store_mounted(const std::filesystem::path& store,
                                                           const std::vector<std::filesystem::path>& targets,
                                                           const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(std::string("pipe failed"));
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(std::string("fork failed"));
  if (child == 0) {
    ::close(fds[0]);
    std::string out;
    const auto failed = [&](const char* step) { out = fmt::format("namespace: {}: {}", step, std::strerror(errno)); };
    bool ready = false;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      failed("unshare");
    } else if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
               !write_proc("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
      failed("id maps");
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failed("private mounts");
    } else {
      ready = true;
      for (const auto& target : targets) {
        if (::mount(store.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          failed("bind mount");
          ready = false;
          break;
        }
      }
    }
    if (ready) {
      try {
        out = "ran\n" + body();
      } catch (const std::exception& error) {
        out = std::string("ran\nfailed: ") + error.what();
      }
    }
    for (std::size_t written = 0; written < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + written, out.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("the child died"));
  if (!out.starts_with("ran\n")) return std::unexpected(out);
  return out.substr(4);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Connects to a server whose certificate other-ca issued, with the configured CA (the test
// PKI's own) and with trust_system_roots off, then on: one line per attempt, then the number
// of password grants the server saw.
std::string connect_both_ways() {
  ks::ServerOptions options = ks::testing::server_options();
  options.server_cert = pki_file("other-server.pem");
  options.server_key = pki_file("other-server.key");
  auto server = ks::KeyServer::start(options);
  if (!server) return "failed: key server: " + server.error();
  const auto config = parse_ulvo_config(station_config_text((*server)->port()));
  if (!config) return "failed: configuration: " + config.error();
  std::string out;
  for (const bool trust_system_roots : {false, true}) {
    UlvoClientSettings settings = client_settings(*config, kPassphrase);
    settings.trust_system_roots = trust_system_roots;
    const auto connection = connect(settings);
    out += connection ? std::string("accepted") : "refused: " + connection.error();
    out += '\n';
  }
  out += std::to_string((*server)->request_log().count(Endpoint::kPasswordGrant));
  (*server)->stop();
  return out;
}

TEST(LiveSystemRoots, ServerFromACaOnlyTheMachineTrustsIsRefusedUnlessSystemRootsAreTrusted) {
  const std::vector<std::filesystem::path> folders = system_store_folders();
  const std::string bundle_name = curl_ca_file_name();
  ASSERT_FALSE(folders.empty()) << "libcurl names no CA file or folder: trust_system_roots has nothing to add";
  ASSERT_FALSE(bundle_name.empty());
  ASSERT_NE(read_text(pki_file("ca.pem")), read_text(pki_file("other-ca.pem")));

  // On the machine's own store, the unrelated CA is unknown either way.
  const auto outside = lines_of(connect_both_ways());
  ASSERT_EQ(outside.size(), 3u) << ::testing::PrintToString(outside);
  EXPECT_TRUE(outside[0].starts_with("refused: IAM request failed: ")) << outside[0];
  EXPECT_TRUE(outside[1].starts_with("refused: IAM request failed: ")) << outside[1];
  EXPECT_EQ(outside[2], "0");

  const fixtures::TempDir store("vx-system-roots");
  make_store(store.path(), bundle_name, read_text(pki_file("other-ca.pem")));
  const auto inside = with_store_mounted(store.path(), folders, connect_both_ways);
  if (!inside && inside.error().starts_with("namespace: ")) {
    GTEST_SKIP() << "no private user and mount namespace here, so no stand-in for the machine's store: "
                 << inside.error();
  }
  ASSERT_TRUE(inside.has_value()) << inside.error();
  const auto lines = lines_of(*inside);
  ASSERT_EQ(lines.size(), 3u) << *inside;
  // The configured CA alone: neither libcurl's CA file nor its CA folder is consulted.
  EXPECT_TRUE(lines[0].starts_with("refused: IAM request failed: ")) << lines[0];
  EXPECT_NE(lines[0].find("certificate"), std::string::npos) << lines[0];
  // With the system's roots the same server is taken, through the store the machine offers.
  EXPECT_EQ(lines[1], "accepted");
  EXPECT_EQ(lines[2], "1") << "only the accepted connection reached the identity endpoint";
}

}  // namespace
}  // namespace vx::ulvo::live
