// The spool's files: one JSON record per end, written durably, read back with bounds.
#include "spool.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "vx/base/file_read.hpp"
#include "vx/base/file_write.hpp"
#include "vx/base/log.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "vx_dev_station::journal";
constexpr std::size_t kSpoolFileLimit = 64 * 1024 * 1024;  // an audit record with its trace fits many times

// parse_spooled looks these names up again, so renaming one makes the files already in a spool
// folder unreadable. The result is stored by name, not by its number.
std::string spool_text(std::int64_t id, const OperationEnd& end, const std::string& ended_at) {
  const nlohmann::ordered_json record{
      {"operation_id", id},        {"ended_at", ended_at}, {"result", std::string(result_name(end.result))},
      {"failed_at", end.failed_at}, {"error", end.error},   {"spid", end.spid},
      {"fesn", end.fesn},           {"audit_json", end.audit_json},
      {"keys", {{"profile", end.keys.profile}, {"kcv_enc", end.keys.kcv_enc}, {"kcv_mac", end.keys.kcv_mac},
                {"kcv_dek", end.keys.kcv_dek}}},
  };
  // Texts the station did not make (a card's answer) may not be UTF-8: replaced, not refused.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

struct SpooledEnd {
  std::int64_t id = 0;
  std::string ended_at;
  OperationEnd end;
};

// Gives nothing for text that is not a JSON object or has a field missing or of the wrong type.
// With exceptions off, broken JSON parses to a discarded value, which is no object; at() and get()
// throw and end in the catch below.
std::optional<SpooledEnd> parse_spooled(std::string_view text) {
  const auto record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  try {
    SpooledEnd spooled;
    spooled.id = record.at("operation_id").get<std::int64_t>();
    spooled.ended_at = record.at("ended_at").get<std::string>();
    const auto result = parse_result(record.at("result").get<std::string>());
    // Started is no end, and a time that does not parse must not reach the journal; flush sets
    // such a file aside.
    if (!result || *result == Result::Started || !parse_utc(spooled.ended_at)) return std::nullopt;
    spooled.end.result = *result;
    spooled.end.failed_at = record.at("failed_at").get<std::string>();
    spooled.end.error = record.at("error").get<std::string>();
    spooled.end.spid = record.at("spid").get<std::string>();
    spooled.end.fesn = record.at("fesn").get<std::string>();
    spooled.end.audit_json = record.at("audit_json").get<std::string>();
    // Spooled by a station from before keys were recorded: none.
    if (const auto keys = record.find("keys"); keys != record.end()) {
      // The object may be absent, but one that is present must be complete: a missing member
      // throws, and the whole record is refused.
      spooled.end.keys = {keys->at("profile").get<std::string>(), keys->at("kcv_enc").get<std::string>(),
                          keys->at("kcv_mac").get<std::string>(), keys->at("kcv_dek").get<std::string>()};
    }
    return spooled;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// One file for each operation, so keeping an end for the same id again replaces the earlier file.
// Names sort as text: 10.json comes before 9.json.
fs::path spool_file(const fs::path& folder, std::int64_t id) { return folder / fmt::format("{}.json", id); }

}  // namespace

// An error does not mean the end is gone: it is then in held_, which lasts only as long as this
// object.
std::expected<void, std::string> Spool::keep(std::int64_t id, const OperationEnd& end, const std::string& ended_at) {
  // EEXIST is the usual case once the folder is there. mkdir makes one level only, so the parent
  // folder must exist.
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    const std::string why = std::error_code(errno, std::generic_category()).message();
    held_[id] = HeldEnd{end, ended_at};
    return std::unexpected(fmt::format("cannot create the spool folder {}: {}", folder_.string(), why));
  }
  if (auto written = write_file_durably(spool_file(folder_, id), spool_text(id, end, ended_at), WriteMode::Replace, 0600);
      !written) {
    // Kept in memory: it lands at the next fob if the station lives that long.
    held_[id] = HeldEnd{end, ended_at};
    return std::unexpected(fmt::format("cannot write {}: {}", spool_file(folder_, id).string(), written.error().message()));
  }
  // The file now has the latest end. A copy held from an earlier failure would be landed first by
  // flush and be counted twice.
  held_.erase(id);
  log::warn(kLog, "operation {} kept in {} until the journal takes it", id, folder_.string());
  return {};
}

// A missing folder only sets `error` and adds nothing. Files set aside as .unreadable are not
// counted.
std::size_t Spool::count() const {
  std::size_t count = held_.size();
  std::error_code error;
  for (fs::directory_iterator entry(folder_, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().extension() == ".json") ++count;
  }
  return count;
}

// An end leaves memory or the folder only after `land` took it, so a failure keeps that end and
// those after it for the next call.
std::expected<std::size_t, std::string> Spool::flush(const Land& land) {
  std::size_t landed = 0;
  for (auto held = held_.begin(); held != held_.end();) {
    auto ended = land(held->first, held->second.end, held->second.ended_at);
    if (!ended) return std::unexpected(ended.error());
    held = held_.erase(held);
    ++landed;
  }
  std::error_code error;
  // The paths are collected first because the loop below renames and removes files, and a
  // directory iterator may or may not notice such changes.
  std::vector<fs::path> files;
  for (fs::directory_iterator entry(folder_, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().extension() == ".json") files.push_back(entry->path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const auto bytes = read_regular_file(file, kSpoolFileLimit);
    const auto spooled =
        bytes ? parse_spooled(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
              : std::nullopt;
    if (!spooled) {
      // Set aside, not lost: an auditor can still read it.
      std::error_code ignored;
      // 12.json becomes 12.unreadable, which later calls pass over since they take .json files
      // only.
      fs::rename(file, fs::path(file).replace_extension(".unreadable"), ignored);
      log::error(kLog, "spool file {} cannot be read; set aside as .unreadable", file.string());
      continue;
    }
    auto ended = land(spooled->id, spooled->end, spooled->ended_at);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) log::warn(kLog, "operation {} had ended ({}) before its spooled end landed", spooled->id, **ended);
    std::error_code ignored;
    // If the process stops between landing and this removal, the file is landed again next time;
    // `land` then answers with the earlier result and the file goes.
    fs::remove(file, ignored);
    ++landed;
  }
  if (landed > 0) {
    (void)sync_folder(folder_);
    log::info(kLog, "{} spooled operation end{} written into the journal", landed, landed == 1 ? "" : "s");
  }
  return landed;
}

}  // namespace vx::journal
