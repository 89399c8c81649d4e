/*
 * Turns arbitrary bytes into valid UTF-8 and counts the code points of such text. valid_utf8()
 * reads a lead byte, asks sequence_length() how many bytes should follow, and checks them one at a
 * time, copying a whole sequence or putting one replacement in its place. one_line() builds on its
 * result, and code_points() relies on its input being valid already.
 */
#include "utf8.hpp"

namespace vx::journal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte announces, 0 when it cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // Continuation bytes land here, as do 0xC0 and 0xC1, which could only begin overlong forms, and
  // leads above 0xF4.
  return 0;
}

// The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
bool second_byte_ok(unsigned char lead, unsigned char byte) {
  unsigned char low = 0x80, high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  return byte >= low && byte <= high;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = sequence_length(lead);
    if (length == 1) {
      out.push_back(text[i++]);
      continue;
    }
    if (length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t good = 1;
    while (good < length && i + good < text.size()) {
      const auto byte = static_cast<unsigned char>(text[i + good]);
      const bool ok = good == 1 ? second_byte_ok(lead, byte) : (byte >= 0x80 && byte <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (good == length) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      // Only the good prefix is skipped, so the byte that broke the sequence is read again as a
      // lead: F0 9F 94 followed by "z" gives one replacement and then "z".
      i += good;
    }
  }
  return out;
}

std::string one_line(std::string_view text) {
  std::string out = valid_utf8(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    // Every byte of a multi-byte sequence is 0x80 or above, so replacing single bytes here cannot
    // break one. A CRLF becomes two spaces.
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return out;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Continuation bytes have the form 10xxxxxx and are passed over, so a two-byte letter counts
    // once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace vx::journal
