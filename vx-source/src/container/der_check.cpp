/*
 * Compares the size a DER header declares with the real size, after ruling out empty input and a
 * wrong tag, which declared_size relies on when it reads der[1].
 */
#include <fmt/format.h>

#include <optional>

#include "vx/source/container_parsers.hpp"

namespace vx::source {
namespace {

// The total size the header declares; nothing for forms the check does not read.
std::optional<std::size_t> declared_size(ByteView der) {
  // A lone tag counts as declaring its own size, so it passes, as does a bare 30 81 below.
  if (der.size() == 1) return 1;
  const std::uint8_t first = der[1];
  if (first < 0x80) return std::size_t{first} + 2;
  if (first == 0x81) {
    if (der.size() == 2) return 2;
    return std::size_t{der[2]} + 3;
  }
  if (first == 0x82) {
    if (der.size() < 4) return std::nullopt;
    // For 30 82 01 00 this is 1 * 256 + 0 + 4 = 260, the four header bytes included.
    return std::size_t{der[2]} * 256 + der[3] + 4;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> check_der_length(std::string_view label, ByteView der) {
  if (der.empty()) return std::unexpected(fmt::format("{} is empty", label));
  if (der[0] != 0x30) return std::unexpected(fmt::format("{} does not start with DER SEQUENCE tag (0x30)", label));
  const auto declared = declared_size(der);
  if (declared && *declared != der.size()) {
    return std::unexpected(fmt::format("{} DER length mismatch: declared {} bytes, actual {} bytes (truncated?)", label,
                                       *declared, der.size()));
  }
  return {};
}

}  // namespace vx::source
