/*
 * Cuts the hash out of a folder name and checks its length and digits, keeping the case as
 * written.
 */
#include <fmt/format.h>

#include <algorithm>

#include "vx/source/container_parsers.hpp"

namespace vx::source {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::expected<std::string, std::string> spid_hash_from_name(std::string_view folder_name) {
  const std::size_t dash = folder_name.rfind('-');
  // A name that ends in '-' gives an empty hash here, which the length check refuses.
  const std::string_view hash = dash == std::string_view::npos ? folder_name : folder_name.substr(dash + 1);
  if (hash.size() != kSpidHashLength || !std::ranges::all_of(hash, is_hex_digit)) {
    return std::unexpected(fmt::format("invalid SPID hash: expected 40 hex chars, got '{}'", hash));
  }
  return std::string(hash);
}

}  // namespace vx::source
