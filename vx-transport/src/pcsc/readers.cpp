/*
 * Asks the PC/SC service for its reader names and picks the one to talk to. choose_reader drives
 * the path: it opens a context, has list_readers split the NUL-separated reply, logs the names
 * through format_reader_list, lets pick_reader decide and releases the context. Names holding PICC
 * come first and names holding SAM last, whatever their case. list_readers reports a failure as a
 * ReaderError, which choose_reader turns into nullopt.
 */
#include "vx/transport/readers.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

#include <fmt/format.h>

#include "vx/base/log.hpp"

namespace vx::transport {
namespace {

constexpr std::string_view kLog = "vx_transport::pcsc";
// The reader list is a handful of names; a larger claimed length is a broken reply.
constexpr std::uint32_t kMaxReaderListLength = 1u << 20;

// Refuses truncated sequences, overlong forms, surrogates and values above 10FFFF. C3 A9 gives (3
// << 6) | 29 = E9 in hex, at least the two-byte minimum of 80, so it passes; C0 80 gives 0 and
// fails.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) { ++i; continue; }
    if ((lead & 0xE0) == 0xC0) { extra = 1; code = lead & 0x1Fu; }
    else if ((lead & 0xF0) == 0xE0) { extra = 2; code = lead & 0x0Fu; }
    else if ((lead & 0xF8) == 0xF0) { extra = 3; code = lead & 0x07u; }
    else return false;
    // i + extra is the index of the last byte needed; a lone C3 gives 0 + 1 >= 1 and stops here
    // before the loop reads past the end.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

ReaderError service_error(PcscCode rv) { return ReaderError::service(pcsc_describe(rv), rv); }

}  // namespace

std::expected<std::vector<std::string>, ReaderError> list_readers(PcscApi& api, PcscContext context) {
  std::uint32_t length = 0;
  PcscCode rv = api.list_readers(context, nullptr, length);
  if (rv == pcsc::kNoReadersAvailable) length = 0;
  else if (rv != pcsc::kSuccess) return std::unexpected(service_error(rv));
  if (length == 0) return std::unexpected(ReaderError::no_readers());
  if (length > kMaxReaderListLength) return std::unexpected(service_error(pcsc::kInsufficientBuffer));

  // The spare 256 bytes leave room for a reader that appears between the length call and this one.
  std::vector<char> buffer(length + 256, '\0');
  std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
  rv = api.list_readers(context, buffer.data(), size);
  // Readers that vanish after the length call give an empty list, not the no_readers error
  // returned above.
  if (rv == pcsc::kNoReadersAvailable) return std::vector<std::string>{};
  if (rv != pcsc::kSuccess) return std::unexpected(service_error(rv));
  // The service writes its own length into size, so it is capped before a view is built on it.
  size = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(buffer.size()));

  std::vector<std::string> names;
  std::string_view rest(buffer.data(), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view name = rest.substr(0, end);
    // An empty name is the second NUL that closes the list.
    if (name.empty()) break;
    if (valid_utf8(name)) names.emplace_back(name);
    // Without this exit, npos + 1 would wrap to 0, remove nothing and repeat the last name
    // forever.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return names;
}

bool is_picc_reader(std::string_view name) { return upper(name).find("PICC") != std::string::npos; }

std::vector<std::string> picc_readers(std::span<const std::string> readers) {
  std::vector<std::string> picc;
  std::copy_if(readers.begin(), readers.end(), std::back_inserter(picc), [](const std::string& name) { return is_picc_reader(name); });
  return picc;
}

// Falls back in steps: the first PICC name, then the first name without SAM, then the first name
// of all, and nullopt only for an empty list.
std::optional<std::string> pick_reader(std::span<const std::string> readers) {
  for (const auto& name : readers) {
    if (is_picc_reader(name)) return name;
  }
  log::warn(kLog, "no PICC-named reader; falling back to first available");
  for (const auto& name : readers) {
    if (upper(name).find("SAM") == std::string::npos) return name;
  }
  if (readers.empty()) return std::nullopt;
  return readers.front();
}

std::optional<std::string> choose_reader() { return choose_reader(*pcsc_backend()); }

std::optional<std::string> choose_reader(PcscApi& api) {
  PcscContext context = 0;
  if (api.establish_context(pcsc::kScopeUser, context) != pcsc::kSuccess) return std::nullopt;
  std::optional<std::string> chosen;
  if (auto readers = list_readers(api, context)) {
    log::info(kLog, "PC/SC readers: {}", format_reader_list(*readers));
    chosen = pick_reader(*readers);
  }
  // Also reached when listing failed, so an established context is given back on both paths.
  api.release_context(context);
  return chosen;
}

std::string format_reader_list(std::span<const std::string> readers) {
  std::string out = "[";
  for (std::size_t i = 0; i < readers.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    for (const char c : readers[i]) {
      // Where char is signed, bytes from 0x80 up would be negative and count as control
      // characters; unsigned, they pass through and UTF-8 names stay readable.
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') { out += '\\'; out += c; }
      else if (byte < 0x20 || byte == 0x7f) out += fmt::format("\\u{{{:x}}}", byte);
      else out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace vx::transport
