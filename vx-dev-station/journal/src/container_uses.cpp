/*
 * Gives each container a text key and turns a sorted stream of its uses into one problem per
 * container that more than one fob holds. TwoFobsScan::add gathers the fobs of the current
 * container; a new key, or finish after the last use, makes report write the problem and reset the
 * gathering. Each use is compared only with the one before it, so unsorted input would split a
 * container or count a fob twice.
 */
#include "container_uses.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "keys.hpp"

namespace vx::journal {
namespace {

constexpr std::size_t kOperationsNamed = 5;  // per fob in a two-fobs line; the rest are counted

constexpr std::string_view kSpidKey = "spid ";
constexpr std::string_view kFolderKey = "folder ";
constexpr std::string_view kServerKey = "server ";

// Called for every row that wrote a container: plain appends, no formatting.
std::string key(std::string_view kind, std::string_view value) {
  std::string text;
  text.reserve(kind.size() + value.size());
  text.append(kind).append(value);
  return text;
}

}  // namespace

std::string container_of(std::string_view flow, std::string_view source, std::string_view source_path) {
  if (flow == flow_name(Flow::ServerDriven)) {
    // Without " / " find gives npos and the whole source counts as the UUID; "ab / 7" gives
    // "server ab".
    const std::string_view uuid = source.substr(0, source.find(" / "));
    return uuid.empty() ? std::string() : key(kServerKey, uuid);
  }
  // The hash goes before the path, or a copy of the folder elsewhere would pass as another
  // container.
  if (const std::string spid = spid_key(source); !spid.empty()) return key(kSpidKey, spid);
  if (!source_path.empty()) return key(kFolderKey, source_path);
  return {};
}

// Must give the same key as container_of for the same hash, or claims and operations would fall
// into separate groups; the SPID is taken as it is, with no change of case.
std::string claimed_container(std::string_view spid) { return key(kSpidKey, spid); }

std::string container_text(std::string_view key, std::string_view name) {
  if (key.starts_with(kSpidKey)) {
    const std::string_view spid = key.substr(kSpidKey.size());
    return name.empty() ? fmt::format("container with SPID {}", spid) : fmt::format("container {} (SPID {})", name, spid);
  }
  if (key.starts_with(kFolderKey)) return fmt::format("container folder {}", key.substr(kFolderKey.size()));
  return fmt::format("key server container {}", key.substr(kServerKey.size()));
}

void TwoFobsScan::add(std::string_view container, std::string_view name, std::string_view chip,
                      std::int64_t operation_id, bool claim) {
  // On the first use this reports with no fobs gathered, which adds nothing.
  if (container_ != container) {
    report();
    container_ = container;
  }
  if (name_.empty()) name_ = name;
  if (fob_count_ == 0 || fobs_[fob_count_ - 1].first != chip) {
    // Slots past fob_count_ are left over from earlier containers and are used again with their
    // buffers, so each field of FobUses has to be reset here.
    if (fob_count_ == fobs_.size()) fobs_.emplace_back();
    auto& [fob_chip, fob_uses] = fobs_[fob_count_++];
    fob_chip = chip;
    fob_uses.claim = false;
    fob_uses.operations.clear();
    fob_uses.more = 0;
  }
  FobUses& fob = fobs_[fob_count_ - 1].second;
  if (claim) {
    fob.claim = true;
  } else if (fob.operations.size() < kOperationsNamed) {
    // With seven operations the first five are named and the line ends "and 2 more".
    fob.operations.push_back(operation_id);
  } else {
    ++fob.more;
  }
}

void TwoFobsScan::report() {
  if (fob_count_ > 1) {
    std::vector<std::string> each;
    for (std::size_t i = 0; i < fob_count_; ++i) {
      const auto& [chip, uses] = fobs_[i];
      std::vector<std::string> parts;
      if (uses.claim) parts.emplace_back("claim");
      if (!uses.operations.empty()) {
        std::string ids = fmt::format("{}", fmt::join(uses.operations, ", "));
        if (uses.more > 0) ids += fmt::format(" and {} more", uses.more);
        const bool one = uses.operations.size() + uses.more == 1;
        parts.push_back(fmt::format("{} {}", one ? "operation" : "operations", ids));
      }
      each.push_back(fmt::format("{} ({})", chip.empty() ? "(no chip UID)" : chip, fmt::join(parts, "; ")));
    }
    problems_.push_back({JournalProblemKind::TwoFobs, fmt::format("{} went to {} fobs: {}",
                                                                  container_text(container_, name_), fob_count_,
                                                                  fmt::join(each, ", "))});
  }
  // Only the count goes back to zero; fobs_ keeps its slots for the next container.
  fob_count_ = 0;
  name_.clear();
}

}  // namespace vx::journal
