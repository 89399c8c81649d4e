/*
 * Builds an HTTPS client with a client certificate on top of one libcurl handle. The factory reads
 * the CA, chain and key files, checks that they fit together, moves them into the client and then
 * opens it, which sets the options that stay the same between requests. Each send sets the
 * per-request options, runs the transfer and collects the response through two callbacks that
 * write into the client's own buffers. libcurl keeps raw pointers to the client and its buffers,
 * so the object must stay where it is and its PEM data must not change once opened.
 */
#include "vx/ulvo/curl_client.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>

#include "vx/base/file_read.hpp"
#include "vx/base/ossl.hpp"
#include "log_target.hpp"
#include "openssl_error.hpp"
#include "vx/base/log.hpp"
#include "vx/ulvo/client_key.hpp"

namespace vx::ulvo {
namespace {

using detail::kLog;

// A response larger than this is not one of ours; refusing it bounds the memory a server
// can make the station spend.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

struct SlistFree {
  // Header lines carry the token: wiped before curl frees them.
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      if (item->data != nullptr) OPENSSL_cleanse(item->data, std::char_traits<char>::length(item->data));
    }
    curl_slist_free_all(list);
  }
};

// PEM passwords are never asked for: the key is already plain, and nothing may prompt.
int no_password(char*, int, int, void*) { return -1; }

// The BIO reads the caller's memory without copying it, so the data must outlive the BIO, and the
// size must fit an int.
ossl::Bio memory_bio(const void* data, std::size_t size) {
  return ossl::Bio(BIO_new_mem_buf(data, static_cast<int>(size)));
}

std::string as_text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Parses the first certificate block only; later blocks in the file are not examined here.
bool has_certificate(const std::string& pem) {
  auto bio = memory_bio(pem.data(), pem.size());
  const ossl::X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr) : nullptr);
  return cert != nullptr;
}

// The chain and the key as the TLS layer will load them, checked here so that a bad
// identity fails the connect step rather than the first request.
std::expected<void, std::string> check_identity(const std::string& chain, const SecretBytes& key_pem) {
  auto chain_bio = memory_bio(chain.data(), chain.size());
  // The first certificate in the file is taken as the client's own, so it must come before the
  // intermediates.
  const ossl::X509Ptr leaf(
      chain_bio ? PEM_read_bio_X509(chain_bio.get(), nullptr, no_password, nullptr) : nullptr);
  if (!leaf) return std::unexpected(detail::openssl_error("no certificate in the client certificate file"));
  auto key_bio = memory_bio(key_pem.data(), key_pem.size());
  const ossl::Pkey key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_password, nullptr) : nullptr);
  if (!key) return std::unexpected(detail::openssl_error("cannot read the private key"));
  // A mismatch leaves an entry in OpenSSL's error queue; the call in this branch empties it so
  // that a later failure does not report it.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    (void)detail::openssl_error("");
    return std::unexpected(std::string("the private key does not belong to the client certificate"));
  }
  return {};
}

// The static is initialised once, even with several threads arriving together. A failed
// initialisation is remembered too and is not tried again in this process.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(std::string ca_pem, std::string chain_pem, SecretBytes key_pem)
      : ca_pem_(std::move(ca_pem)), chain_pem_(std::move(chain_pem)), key_pem_(std::move(key_pem)) {}
  // The handle is released in the destructor's body, before the members are destroyed, so the PEM
  // buffers it points to still exist at that moment.
  ~CurlHttpClient() override {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // Must succeed once before the first send, which uses the handle without checking it.
  std::expected<void, std::string> open(std::chrono::milliseconds timeout, bool accept_invalid_certs,
                                        bool trust_system_roots) {
    if (!curl_ready()) return std::unexpected(std::string("libcurl initialisation failed"));
    handle_ = curl_easy_init();
    if (handle_ == nullptr) return std::unexpected(std::string("cannot create a libcurl handle"));

    // The configured CA alone, in memory; the system roots join it only when the
    // configuration says so.
    std::string bundle;
    char* system_bundle = nullptr;
    // Asks libcurl for the path of its default CA file. With no such path, or a file that cannot
    // be read, the bundle holds the configured CA alone and no error is raised.
    if (trust_system_roots && curl_easy_getinfo(handle_, CURLINFO_CAINFO, &system_bundle) == CURLE_OK &&
        system_bundle != nullptr) {
      // The system's own file, where its symbolic links may lead.
      std::error_code ignored;
      const auto resolved = std::filesystem::canonical(system_bundle, ignored);
      if (auto roots = read_regular_file(resolved, kSystemBundleLimit)) bundle = as_text(*roots) + "\n";
    }
    // Kept in a member because libcurl will point into this string for as long as the handle
    // lives; a local would be gone after this function.
    ca_bundle_ = bundle + ca_pem_;

    // The blobs stay owned here (no copy inside curl), so the key is wiped with this object.
    curl_blob ca{ca_bundle_.data(), ca_bundle_.size(), CURL_BLOB_NOCOPY};
    curl_blob chain{chain_pem_.data(), chain_pem_.size(), CURL_BLOB_NOCOPY};
    curl_blob key{key_pem_.data(), key_pem_.size(), CURL_BLOB_NOCOPY};
    // 0 means "no limit" to libcurl; the smallest limit it keeps is 1 ms.
    const long timeout_ms = static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, LONG_MAX));
    const long verify = accept_invalid_certs ? 0L : 1L;

    CURLcode code = CURLE_OK;
    // The first failure sticks and turns the remaining calls into no-ops, so one check at the end
    // is enough. curl_easy_setopt is variadic and converts nothing, hence the long literals and
    // typed null pointers passed below.
    auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(handle_, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_.data());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Every new connection does a full handshake, so the server sees the client certificate
    // each time; servers that require one often cannot resume a session without it.
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    set(CURLOPT_CAINFO_BLOB, &ca);
    // No CA file or folder of libcurl's own build besides the bundle above.
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_SSLCERTTYPE, "PEM");
    set(CURLOPT_SSLCERT_BLOB, &chain);
    set(CURLOPT_SSLKEYTYPE, "PEM");
    set(CURLOPT_SSLKEY_BLOB, &key);
    set(CURLOPT_SSL_VERIFYPEER, verify);
    set(CURLOPT_SSL_VERIFYHOST, accept_invalid_certs ? 0L : 2L);
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_HEADERFUNCTION, &CurlHttpClient::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &CurlHttpClient::on_body);
    set(CURLOPT_WRITEDATA, this);
    if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
    return {};
  }

  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
    // Held for the whole transfer: the handle and the response buffers serve one request at a
    // time, so a second caller waits until the first has its answer.
    const std::lock_guard lock(mutex_);
    std::unique_ptr<curl_slist, SlistFree> header_list;
    auto append = [&](const std::string& line) {
      // The append returns the head of the list, or null with the old list untouched. On success
      // the owner lets go of the old head before taking the new one, as resetting directly would
      // free nodes that are still in the list.
      curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
      if (grown == nullptr) return false;
      (void)header_list.release();
      header_list.reset(grown);
      return true;
    };
    // "Expect:" without a value removes the header libcurl may add by itself to larger bodies,
    // which would make it wait for a 100 Continue.
    bool listed = append("Content-Type: application/x-www-form-urlencoded") && append("Expect:");
    for (const auto& header : request.headers) {
      // A line break inside a value would start another header line, so such a value ends the
      // request before anything is sent.
      if (!is_valid_header_value(header.value)) return std::unexpected("invalid value for header " + header.name);
      std::string line = header.name + ": " + header.value;
      listed = listed && append(line);
      // libcurl has its own copy of the line by now, wiped later by SlistFree; this one is wiped
      // here.
      OPENSSL_cleanse(line.data(), line.size());
    }
    if (!listed) return std::unexpected(std::string("out of memory for request headers"));

    // The callbacks append to these members, so what an earlier request left must go first.
    // Clearing the error text keeps an old message from being reported for a new failure.
    headers_.clear();
    body_.clear();
    oversized_ = false;
    error_[0] = '\0';
    CURLcode code = CURLE_OK;
    // The handle remembers options between requests. A PUT is therefore a POST with the method
    // word replaced, and passing null restores the plain POST after an earlier PUT. The body is
    // not copied by libcurl, so the request has to live until the transfer ends.
    auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(handle_, option, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_CUSTOMREQUEST, request.method == HttpMethod::Put ? "PUT" : static_cast<const char*>(nullptr));
    set(CURLOPT_POSTFIELDS, request.body.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_HTTPHEADER, header_list.get());
    // Blocks until the transfer ends or times out; on_header and on_body run inside this call.
    if (code == CURLE_OK) code = curl_easy_perform(handle_);
    // Nothing of this request may be reused by the next one.
    (void)curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    (void)curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));

    // A partial body may already hold secrets and is wiped. The size flag is tested first because
    // libcurl itself would report just a failed write.
    if (code != CURLE_OK) {
      wipe(body_);
      if (oversized_) return std::unexpected(fmt::format("response body larger than {} bytes", kMaxBody));
      return std::unexpected(error_[0] != '\0' ? std::string(error_.data()) : std::string(curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse response;
    // The status is 0 when no response code was received; the clamp keeps the value within 16
    // bits.
    response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    response.headers = std::move(headers_);
    headers_ = {};
    response.body = SecretBytes::take(body_);
    return response;
  }

 private:
  // Receives one header line per call. Returning a count other than the one passed in would abort
  // the transfer, so lines that are not understood are skipped and still counted as handled.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* client = static_cast<CurlHttpClient*>(self);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      client->headers_.clear();  // a new response (after 100 Continue, for one)
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (!client->headers_.empty()) client->headers_.back().value += std::string(trim(line));  // folded
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      // Split at the first colon, so "X: a:b" becomes the name "X" and the value "a:b".
      client->headers_.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* client = static_cast<CurlHttpClient*>(self);
    const std::size_t n = size * count;
    Bytes& body = client->body_;
    // Tested before copying, so body_ never exceeds the limit; a body of exactly 16777216 bytes is
    // still accepted.
    if (body.size() + n > kMaxBody) {
      client->oversized_ = true;
      return 0;  // aborts the transfer
    }
    if (body.size() + n > body.capacity()) {
      // Grown by hand so the old buffer is wiped, not just released.
      Bytes larger;
      // Doubling keeps the number of copies low, and the second operand covers a large chunk. With
      // 16000 bytes in a capacity of 16384 and 1000 arriving, the new capacity is at least 32768.
      larger.reserve(std::max(body.capacity() * 2, body.size() + n));
      larger.assign(body.begin(), body.end());
      wipe(body);
      body.swap(larger);
    }
    // The capacity is sufficient here, so the insert cannot reallocate and leave an unwiped buffer
    // behind.
    body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + n);
    return n;
  }

  static std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  }

  // Guards the handle and the response state below during send; open does not take it and must
  // finish before the client is shared.
  std::mutex mutex_;
  CURL* handle_ = nullptr;
  // Needed only to build ca_bundle_, which is what libcurl reads.
  std::string ca_pem_;
  std::string ca_bundle_;
  std::string chain_pem_;
  SecretBytes key_pem_;
  // libcurl writes its detailed message here; an empty text makes send fall back to the generic
  // one for the code.
  std::array<char, CURL_ERROR_SIZE> error_{};
  std::vector<HttpHeader> headers_;
  Bytes body_;
  // Set by on_body to tell its own abort from other write failures.
  bool oversized_ = false;
};

}  // namespace

// Files are read and checked in the order CA, chain, key, and the first problem ends the attempt
// with its reason. A client is returned only after open has succeeded.
std::expected<std::unique_ptr<HttpClient>, IdentityError> build_http_client(const UlvoClientSettings& settings) {
  const auto failed = [](std::string text) { return std::unexpected(IdentityError{std::move(text)}); };
  if (settings.accept_invalid_certs) {
    log::warn(kLog, "TLS: server certificate validation is DISABLED (accept_invalid_certs=true) — dev configuration only");
  }

  auto ca = read_regular_file(settings.ca_certificate_path, kBundleFileLimit);
  if (!ca) return failed(fmt::format("read CA cert {}: {}", settings.ca_certificate_path, ca.error().reason));
  log::info(kLog, "CA cert loaded ({} bytes)", ca->size());
  std::string ca_pem = as_text(*ca);
  if (!has_certificate(ca_pem)) {
    return failed(fmt::format("parse CA cert {}: {}", settings.ca_certificate_path,
                              detail::openssl_error("no PEM certificate found")));
  }

  auto chain = read_regular_file(settings.client_certificate_path, kBundleFileLimit);
  if (!chain) return failed("read client cert: " + chain.error().reason);

  auto key_file = read_regular_file(settings.client_key_path, kKeyFileLimit);
  if (!key_file) return failed("read key: " + key_file.error().reason);
  auto key_pem = client_key_pem(*key_file, settings.key_passphrase.view());
  // Wiped before the result is checked, so the raw key file does not linger when the conversion
  // fails either.
  wipe(*key_file);
  if (!key_pem) return std::unexpected(key_pem.error());

  std::string chain_pem = as_text(*chain);
  // The 1 counts the newline that the next statement appends to the chain.
  log::info(kLog, "client identity: {} bytes", chain_pem.size() + 1 + key_pem->size());
  chain_pem += '\n';
  if (auto identity = check_identity(chain_pem, *key_pem); !identity) {
    return failed("load client identity: " + identity.error());
  }

  auto client = std::make_unique<CurlHttpClient>(std::move(ca_pem), std::move(chain_pem), std::move(*key_pem));
  if (settings.trust_system_roots) log::info(kLog, "TLS: the system's roots are trusted besides the configured CA");
  // Opened only after construction, because the options point into the members of the finished
  // object.
  if (auto opened = client->open(settings.timeout, settings.accept_invalid_certs, settings.trust_system_roots);
      !opened) {
    return failed("build HTTP client: " + opened.error());
  }
  return client;
}

}  // namespace vx::ulvo
