// One attempt's row in the production journal: begun as soon as the fob is identified, told
// the server's container once it is known and, right before the container's data goes to the
// fob, that it does; finished with the attempt's result and the stage it ended at. Without a
// journal (the flow tests) nothing is recorded.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "card_steps.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/station/journal_entry.hpp"
#include "vx/ulvo/api.hpp"
#include "vx/ulvo_flow/attempt_result.hpp"

namespace vx::ulvo_flow::detail {

// What the journal names as the fob's source: the server's container UUID, and its CID
// when the server sent one ("{uuid} / {cid}").
[[nodiscard]] std::string entry_source(const ulvo::GeneratedContainer& container);

// The stage of an attempt that ended at tracker row `row`, in the words the production flow
// records: "connect", "scp03" for the secure channel's two steps, else the row's own name.
[[nodiscard]] std::string failed_at_stage(std::string_view row);

class AttemptRecord {
 public:
  // The row of the fob as identified. The error is the journal's.
  [[nodiscard]] static std::expected<AttemptRecord, std::string> begin(const station::FlowDeps& deps, const std::string& reader,
                                                                       const IdentifiedFob& fob);
  // The row of a fob an earlier attempt identified (its chip UID), for an attempt that did
  // not get as far as identifying it again.
  [[nodiscard]] static std::expected<AttemptRecord, std::string> begin(const station::FlowDeps& deps, const std::string& reader,
                                                                       const ChipUid& chip_uid);

  // The journal's error when it cannot take either; the data must not go to the fob then.
  [[nodiscard]] std::expected<void, std::string> note_container(const ulvo::GeneratedContainer& container);
  [[nodiscard]] std::expected<void, std::string> mark_container_written();

  // The attempt's verdict. An early error is recorded as failed at the stage of `row`; a
  // summary with its own stage, and it is given the row's number, its source and, when the
  // journal could not take the verdict, the journal's reason (record_error).
  void finish(AttemptResult& result, std::string_view row);

  [[nodiscard]] std::optional<std::int64_t> id() const { return entry_.id(); }

 private:
  AttemptRecord(station::JournalEntry entry, std::shared_ptr<journal::Journal> journal)
      : entry_(std::move(entry)), journal_(std::move(journal)) {}

  station::JournalEntry entry_;
  std::shared_ptr<journal::Journal> journal_;
  std::string source_;
};

}  // namespace vx::ulvo_flow::detail
