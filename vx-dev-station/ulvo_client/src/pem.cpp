/*
 * Reads one PEM block from text and writes one back. The reader walks trimmed lines, skips to the
 * first BEGIN line, collects headers and Base64 up to the matching END line and decodes the
 * result. The writer computes the exact output size first and then fills a single buffer. Both
 * wipe the Base64 text they hold in between, because a block may contain a private key.
 */
#include "vx/ulvo/pem.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "vx/base/base64.hpp"

namespace vx::ulvo {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Lines without their end ("\n" or "\r\n") and without surrounding blanks.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // The line is a view into the text, not a copy, so the text must outlive it.
  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    // A last line without a newline ends at the end of the text. A final newline does not produce
    // an extra empty line.
    const std::size_t end = std::min(text_.find('\n', pos_), text_.size());
    line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// For "-----BEGIN CERTIFICATE-----" the 27 characters less 11 in front and 5 behind leave the 11
// of the label. The size test keeps the two parts from overlapping.
bool boundary(std::string_view line, std::string_view kind, std::string_view& label) {
  if (line.size() < kind.size() + kDashes.size() || !line.starts_with(kind) || !line.ends_with(kDashes)) return false;
  label = line.substr(kind.size(), line.size() - kind.size() - kDashes.size());
  return true;
}

}  // namespace

std::expected<PemBlock, std::string> parse_pem_block(std::string_view text) {
  Lines lines(text);
  std::string_view line;
  std::string_view label;
  bool found = false;
  while (!found && lines.next(line)) found = boundary(line, kBegin, label);
  if (!found) return std::unexpected(std::string("no PEM BEGIN line found"));

  PemBlock block;
  block.label = std::string(label);
  std::string base64;
  base64.reserve(text.size());  // never reallocated, so one buffer to wipe
  bool ended = false;
  bool body_started = false;
  while (!ended && lines.next(line)) {
    std::string_view end_label;
    if (boundary(line, kEnd, end_label)) {
      // An END line with another label stops the loop and is reported as a missing END line.
      ended = end_label == label;
      if (!ended) break;
      continue;
    }
    const std::size_t colon = line.find(':');
    // Header lines count only before the first Base64 line: "Proc-Type: 4,ENCRYPTED" gives the
    // name "Proc-Type" and the value "4,ENCRYPTED". After that, a line with a colon goes to the
    // decoder, whose alphabet has none.
    if (!body_started && colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      block.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      continue;
    }
    if (line.empty()) continue;
    body_started = true;
    base64.append(line);
  }
  if (!ended) {
    OPENSSL_cleanse(base64.data(), base64.size());
    return std::unexpected("missing END line for " + block.label);
  }
  auto der = vx::base64_decode(base64);
  // Done before the result is checked, so a failed decode leaves no Base64 text behind either.
  OPENSSL_cleanse(base64.data(), base64.size());
  if (!der) return std::unexpected("invalid Base64 in " + block.label + " block: " + der.error());
  block.der = SecretBytes::take(*der);
  return block;
}

SecretBytes encode_pem(std::string_view label, ByteView der) {
  // A multiple of 3, so padding can occur on the last line only.
  constexpr std::size_t kLineBytes = 48;  // 64 Base64 characters
  const std::size_t full_lines = der.size() / kLineBytes;
  const std::size_t rest = der.size() % kLineBytes;
  // Must be exact, as put does no bounds check. For 100 bytes, two full lines take 130 and the
  // remaining 4 bytes take 8 characters and a newline, 139 in all.
  const std::size_t body = full_lines * 65 + (rest > 0 ? (rest + 2) / 3 * 4 + 1 : 0);
  const std::size_t frame = kBegin.size() + label.size() + kDashes.size() + 1;
  SecretBytes out(frame + body + kEnd.size() + label.size() + kDashes.size() + 1);

  std::uint8_t* at = out.data();
  auto put = [&](std::string_view part) {
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  };
  put(kBegin);
  put(label);
  put(kDashes);
  put("\n");
  std::array<unsigned char, 65> line{};  // 64 characters and EVP_EncodeBlock's NUL
  for (std::size_t offset = 0; offset < der.size(); offset += kLineBytes) {
    const std::size_t chunk = std::min(kLineBytes, der.size() - offset);
    // Encoded into a separate buffer because the call also writes a NUL, which its return value
    // does not count.
    const int written = EVP_EncodeBlock(line.data(), der.data() + offset, static_cast<int>(chunk));
    std::memcpy(at, line.data(), static_cast<std::size_t>(written));
    at += written;
    put("\n");
  }
  OPENSSL_cleanse(line.data(), line.size());
  put(kEnd);
  put(label);
  put(kDashes);
  put("\n");
  return out;
}

}  // namespace vx::ulvo
