// One fob operation's row in the production journal, as the workers write it: begun (and on
// disk) before the first write reaches the fob, finished with the verdict. A flow without a
// journal (the flow tests) records nothing; a journal that could not be opened stops the
// operation before any card work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vx/journal/journal.hpp"
#include "vx/provision/audit.hpp"
#include "vx/station/container_pool.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/station/operator_action.hpp"

namespace vx::station {

class JournalEntry {
 public:
  // The error is "production journal unavailable: {reason}".
  [[nodiscard]] static std::expected<JournalEntry, std::string> begin(const FlowDeps& deps,
                                                                      journal::OperationStart start);
  JournalEntry(JournalEntry&& other) noexcept;
  JournalEntry& operator=(JournalEntry&&) = delete;
  JournalEntry(const JournalEntry&) = delete;
  JournalEntry& operator=(const JournalEntry&) = delete;
  // An entry never finished (a worker that ended abnormally) is recorded as failed.
  ~JournalEntry();

  // An operation that works on a fob without a container (validation, re-install).
  [[nodiscard]] static std::expected<JournalEntry, std::string> begin(const FlowDeps& deps, journal::Flow flow,
                                                                      std::string reader, ChipUid chip_uid);

  // Records the verdict. When the journal cannot take it, the verdict goes to the journal's
  // spool (written into the journal at the next fob or start) and the error is the
  // journal's reason, with the spool's when even that failed: the caller's verdict then
  // says that the record is missing (record_verdict_text).
  std::expected<void, std::string> finish(journal::OperationEnd end);
  // Success, or a failure with its text.
  std::expected<void, std::string> finish(bool success, std::string error = {});
  // ... naming the keys the operation used (their profile and check values).
  std::expected<void, std::string> finish(bool success, std::string error, const scp03::KeySetIdentity& keys);
  // The verdict of a provisioning: its result, stage, error, read-back values and audit record.
  std::expected<void, std::string> finish(const provision::ProvisionSummary& summary);

  // The row's number, when there is a journal.
  [[nodiscard]] std::optional<std::int64_t> id() const { return id_; }

 private:
  JournalEntry(std::shared_ptr<journal::Journal> journal, std::optional<std::int64_t> id)
      : journal_(std::move(journal)), id_(id) {}
  std::shared_ptr<journal::Journal> journal_;
  std::optional<std::int64_t> id_;
  bool finished_ = false;
};

// "provisioned, but the journal could not record it: {reason}": a good fob whose record is
// not in the journal yet.
[[nodiscard]] std::string record_verdict_text(std::string_view reason);

// The kind of a verdict the journal could not take: a good fob's is NotRecorded, a failure
// keeps its own.
[[nodiscard]] constexpr ErrorKind unrecorded_kind(ErrorKind kind) {
  return kind == ErrorKind::None ? ErrorKind::NotRecorded : kind;
}

}  // namespace vx::station
