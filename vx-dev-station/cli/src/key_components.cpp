/*
 * Reads the components of a key ceremony from text and joins them into keys. A component is hex
 * text that parse_component turns into bytes; parse_component_file cuts a whole file into lines,
 * uses it for the third word of each, and accepts the file only when every slot of every key is
 * filled exactly once. combine_components then XORs one key's slots. Errors name the line, key and
 * component number, but never repeat the digits.
 */
#include "vx/cli/key_components.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace vx::cli {
namespace {

constexpr std::string_view kBlanks = " \t\r";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // Both positions are inclusive, hence the + 1: " ab " has first 1 and last 2, so the length is
  // 2.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The line's next word, taken off the front.
std::string_view next_word(std::string_view& line) {
  line = trimmed(line);
  // find_first_of gives npos when the word ends the line; min turns that into the whole remaining
  // length.
  const auto end = std::min(line.find_first_of(kBlanks), line.size());
  const std::string_view word = line.substr(0, end);
  line.remove_prefix(end);
  return word;
}

std::optional<CeremonyKey> key_named(std::string_view word) {
  for (const CeremonyKey key : kCeremonyKeys) {
    // Only the typed word is lowered, so "ENC" and "Enc" match, provided key_suffix stays lower
    // case.
    if (std::ranges::equal(word, key_suffix(key), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return key;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view key_suffix(CeremonyKey key) {
  switch (key) {
    case CeremonyKey::Enc: return "enc";
    case CeremonyKey::Mac: return "mac";
    case CeremonyKey::Dek: return "dek";
  }
  return "";
}

std::string_view key_title(CeremonyKey key) {
  switch (key) {
    case CeremonyKey::Enc: return "ENC";
    case CeremonyKey::Mac: return "MAC";
    case CeremonyKey::Dek: return "DEK";
  }
  return "";
}

std::expected<SecretBytes, std::string> parse_component(std::string_view text) {
  text = trimmed(text);
  const auto not_hex = [] { return std::unexpected(std::string("is not 32 hex digits")); };
  if (text.size() != 2 * kComponentLength) return not_hex();
  SecretBytes component(kComponentLength);
  for (std::size_t i = 0; i < kComponentLength; ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return not_hex();  // `component` wipes what it took so far
    // "A7" gives high 10 and low 7, so 10 * 16 + 7 = 167, which is 0xA7.
    component[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return component;
}

std::expected<CeremonyComponents, std::string> parse_component_file(std::string_view text, int count) {
  // The count must not be negative: the cast would turn -1 into an enormous number of slots.
  const auto slots = static_cast<std::size_t>(count);
  CeremonyComponents components;
  for (auto& key : components) key.resize(slots);
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = std::min(text.find('\n'), text.size());
    std::string_view line = trimmed(text.substr(0, end));
    // Skips the newline too, but a last line without one has end equal to the size, and end + 1
    // would be past it.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty() || line.front() == '#') continue;
    const auto where = [&](std::string what) { return std::unexpected(fmt::format("line {}: {}", number, what)); };
    const auto key = key_named(next_word(line));
    const std::string_view place = next_word(line);
    std::size_t index = 0;
    const auto [at, error] = std::from_chars(place.data(), place.data() + place.size(), index);
    // The number must use up its whole word, so "2x" fails. Zero is refused here because index - 1
    // below would wrap around.
    if (!key || place.empty() || error != std::errc() || at != place.data() + place.size() || index == 0) {
      return where("not 'enc|mac|dek N <32 hex digits>'");
    }
    const std::string named = fmt::format("{} component {}", key_title(*key), index);
    if (index > slots) return where(fmt::format("{} of {}", named, count));
    SecretBytes& slot = components[static_cast<std::size_t>(*key)][index - 1];
    // An empty slot means not given yet; this works because a parsed component always has
    // kComponentLength bytes.
    if (!slot.empty()) return where(named + " given twice");
    auto component = parse_component(line);
    if (!component) return where(named + " " + component.error());
    slot = std::move(*component);
  }
  for (const CeremonyKey key : kCeremonyKeys) {
    const auto& parts = components[static_cast<std::size_t>(key)];
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].empty()) return std::unexpected(fmt::format("{} component {} is missing", key_title(key), i + 1));
    }
  }
  return components;
}

// The order of the components makes no difference to the XOR: 0x0F and 0xF0 give 0xFF either way.
SecretBytes combine_components(std::span<const SecretBytes> components) {
  SecretBytes key(kComponentLength);
  for (const SecretBytes& component : components) {
    for (std::size_t i = 0; i < kComponentLength && i < component.size(); ++i) key[i] ^= component[i];
  }
  return key;
}

}  // namespace vx::cli
