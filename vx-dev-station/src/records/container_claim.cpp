#include "vx/station/container_claim.hpp"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vx/base/file_read.hpp"
#include "vx/base/text.hpp"
#include "vx/base/file_write.hpp"

namespace vx::station {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kClaimFileLimit = 64 * 1024;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

// A name that could leave the folder is no SPID: the file's name is the SPID alone.
bool is_claim_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (const char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

fs::path claims_folder_of(const fs::path& container_folder) {
  fs::path folder = container_folder.lexically_normal();
  if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
  return folder.parent_path() / kClaimsFolderName;
}

std::string format_claim_file(const ClaimFile& claim) {
  const nlohmann::ordered_json record{
      {"spid", claim.spid},
      {"container", claim.container},
      {"chip_uid", claim.chip_uid},
      {"station_id", claim.station_id},
      {"journal", claim.journal},
      {"operation_id", claim.operation_id},
      {"claimed_at", claim.claimed_at},
  };
  return record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::expected<ClaimFile, std::string> parse_claim_file(std::string_view text) {
  const auto record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object()) return std::unexpected("not a claim (a JSON object)");
  ClaimFile claim;
  const auto text_field = [&](const char* name, std::string& into) -> bool {
    const auto found = record.find(name);
    if (found == record.end() || !found->is_string()) return false;
    into = found->get<std::string>();
    return true;
  };
  for (const auto& [name, into] : {std::pair<const char*, std::string*>{"spid", &claim.spid},
                                   {"container", &claim.container},
                                   {"chip_uid", &claim.chip_uid},
                                   {"station_id", &claim.station_id},
                                   {"journal", &claim.journal},
                                   {"claimed_at", &claim.claimed_at}}) {
    if (!text_field(name, *into)) return std::unexpected(fmt::format("claim without \"{}\"", name));
  }
  const auto row = record.find("operation_id");
  if (row == record.end() || !row->is_number_integer()) return std::unexpected("claim without \"operation_id\"");
  claim.operation_id = row->get<std::int64_t>();
  if (claim.chip_uid.empty()) return std::unexpected("claim names no fob");
  claim.chip_uid = ascii_lower(claim.chip_uid);
  claim.spid = ascii_lower(claim.spid);
  return claim;
}

std::expected<std::optional<ClaimFile>, std::string> read_claim_file(const fs::path& claims_folder,
                                                                     std::string_view spid) {
  if (!is_claim_file_name(spid)) return std::unexpected(fmt::format("'{}' is no SPID", spid));
  const fs::path file = claims_folder / ascii_lower(spid);
  const auto bytes = read_regular_file(file, kClaimFileLimit);
  if (!bytes) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error))) return std::optional<ClaimFile>{};
    return std::unexpected(fmt::format("claim {}: {}", file.string(), bytes.error().text()));
  }
  auto claim = parse_claim_file(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // A claim file that cannot be read still claims: the container is not handed out.
  if (!claim) return std::unexpected(fmt::format("claim {}: {}", file.string(), claim.error()));
  return std::optional<ClaimFile>(std::move(*claim));
}

std::expected<ClaimTaken, std::string> take_claim_file(const fs::path& claims_folder, const ClaimFile& claim) {
  if (!is_claim_file_name(claim.spid)) return std::unexpected(fmt::format("'{}' is no SPID", claim.spid));
  ClaimFile mine = claim;
  mine.spid = ascii_lower(claim.spid);
  mine.chip_uid = ascii_lower(claim.chip_uid);
  const bool created = ::mkdir(claims_folder.c_str(), 0755) == 0;
  if (!created && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", claims_folder.string(), errno_text(errno)));
  }
  const fs::path file = claims_folder / mine.spid;
  const auto written = write_file_durably(file, format_claim_file(mine), WriteMode::CreateNew, 0644);
  if (written) {
    // A claims folder made now: its own entry on disk before any data goes to the fob.
    if (auto synced = created ? sync_folder(claims_folder.parent_path()) : std::expected<void, std::error_code>{};
        !synced) {
      return std::unexpected(fmt::format("cannot sync {}: {}", claims_folder.parent_path().string(),
                                         synced.error().message()));
    }
    return ClaimTaken{std::nullopt, true};
  }
  if (written.error() != std::errc::file_exists) {
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), written.error().message()));
  }
  auto held = read_claim_file(claims_folder, mine.spid);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::unexpected(fmt::format("claim {} vanished while it was read", file.string()));
  if ((*held)->chip_uid == mine.chip_uid) return ClaimTaken{};
  return ClaimTaken{std::move(*held), false};
}

}  // namespace vx::station
