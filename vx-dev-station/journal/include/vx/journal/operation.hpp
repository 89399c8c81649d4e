// What the production journal records about one fob operation, and the fixed names its
// flows and results are stored and printed under.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vx/base/uid.hpp"

namespace vx::journal {

enum class Flow { Provision, Production, ServerDriven, Reinstall, Validate };
enum class Result { Started, Success, Failed, Interrupted };

// What is known when card work begins.
struct OperationStart {
  Flow flow = Flow::Provision;
  std::string reader{};
  ChipUid chip_uid{};
  CardUid card_uid{};
  std::string source{};        // container folder name, or the server's "container UUID / CID"
  std::string source_path{};   // full path of the container folder (empty for the server)
  std::string spid{}, fesn{};  // when known before the write
};

// Which keys an operation used: its key profile's label and the check values of the keys
// (6 hex digits or "unknown"), never a key. All empty for keys of no profile.
struct KeysUsed {
  std::string profile{}, kcv_enc{}, kcv_mac{}, kcv_dek{};
  [[nodiscard]] bool empty() const { return profile.empty() && kcv_enc.empty() && kcv_mac.empty() && kcv_dek.empty(); }
  bool operator==(const KeysUsed&) const = default;
};

// How it ended. Empty spid/fesn keep what begin() recorded.
struct OperationEnd {
  Result result = Result::Success;
  std::string failed_at{}, error{}, spid{}, fesn{};
  std::string audit_json{};  // already redacted by the caller
  KeysUsed keys{};           // empty keeps what the row holds
};

struct Operation {
  std::int64_t id = 0;
  // ISO-8601 UTC with milliseconds ("2024-05-01T12:34:56.789Z"); ended_at is "" while the
  // operation runs and for one the station never finished.
  std::string started_at{}, ended_at{}, station_id{};
  Flow flow = Flow::Provision;
  std::string reader{}, chip_uid{}, card_uid{}, source{}, source_path{}, spid{}, fesn{};
  Result result = Result::Started;
  std::string failed_at{}, error{};
  std::int64_t duration_ms = 0;
  std::string audit_json{};
  // The container's data went to the fob: its claim was taken right before the first write.
  // A fob that failed before (keys differ, no applet, lifted) leaves its container unused.
  bool container_written = false;
  // Names the operation wherever the journal is copied (`journal export`), lower-case hex.
  std::string uuid{};
  KeysUsed keys{};
};

// Which fob a container belongs to, as the journal records it.
struct ContainerClaim {
  std::int64_t seq = 0;  // the order claims were taken in this journal
  std::string spid{};    // the SPID hash the container carries, lower case
  std::string name{};    // the folder's name
  std::string real_path{};
  std::string chip_uid{};
  std::int64_t operation_id = 0;
  std::string station_id{}, claimed_at{};
  // Taken from the rows of a journal kept before claims were: it has no claim file.
  bool from_rows = false;
};

// A claim to take for the fob of a started operation.
struct ClaimRequest {
  std::int64_t operation_id = 0;
  std::string spid{}, name{}, real_path{};
  ChipUid chip_uid{};
};

// A server-driven fob's usage report, kept until the key server took it.
enum class UsageState { Pending, Sent };
struct UsageReport {
  std::int64_t operation_id = 0;
  std::string container{};    // the container's UUID
  std::string report_json{};  // what is sent (again); no key material
  UsageState state = UsageState::Pending;
  int attempts = 0;
  std::string last_error{}, updated_at{};
};

// "provision", "production", "server-driven", "re-install", "validate".
[[nodiscard]] std::string_view flow_name(Flow flow);
// "started", "success", "failed", "interrupted".
[[nodiscard]] std::string_view result_name(Result result);
[[nodiscard]] std::optional<Flow> parse_flow(std::string_view name);
[[nodiscard]] std::optional<Result> parse_result(std::string_view name);

}  // namespace vx::journal
