// Production from files: each fob is provisioned from its container folder, validated, and
// re-installed and provisioned again on failure, up to a number of attempts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vx/base/channel.hpp"
#include "vx/base/uid.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/station/fob_connection.hpp"
#include "vx/station/line_mode.hpp"
#include "vx/station/operator_action.hpp"
#include "vx/station/validation.hpp"

namespace vx::station {

enum class ProductionStep : std::uint8_t {
  CardDetected,
  Authenticate,
  Provisioning,
  FactoryTransition,
  Validating,
  Reporting,
  Complete,
  Reinstall,
  Retry,
};

// "Card detected", "SCP03 authenticate", ... — also the rows of the Files-tab tracker.
[[nodiscard]] std::string_view production_step_label(ProductionStep step);

enum class StepStatus : std::uint8_t { Started, Done, Failed };

struct ProductionResult {
  std::string uid;       // the fob's card UID (as given, or as the worker read it)
  std::string chip_uid;  // the fob's chip UID, once known
  std::string found_uid;  // another fob's chip UID, when one was found in this fob's place
  std::string source;     // the container folder chosen for the fob
  bool container_written = false;  // ... and claimed: its data went to the fob
  std::optional<std::int64_t> journal_id;  // its row in the production journal
  std::string audit_json;  // the last attempt's audit record, as the journal keeps it; empty: none
  std::string failed_at;  // "connect", "sleep_mode", "scp03" or a stage wire name
  std::string fesn;
  std::string spid;
  std::optional<std::string> error;
  // The journal could not record the verdict (it waits in the journal's spool): the fob is
  // provisioned, its record is not. The journal's reason.
  std::optional<std::string> record_error;
  // What the operator acts on (operator_action.hpp): None for a good fob, NotRecorded for one
  // whose record is missing, else the last failure's kind.
  ErrorKind error_kind = ErrorKind::None;
  bool success = false;
  ReadBackFlags read_back;  // as the last attempt's read-back found them
  bool operator==(const ProductionResult&) const = default;
};

namespace production_msg {
struct Progress {
  ProductionStep step = ProductionStep::CardDetected;
  StepStatus status = StepStatus::Started;
  std::string detail;
  bool operator==(const Progress&) const = default;
};
struct Finished {
  ProductionResult result;
  bool operator==(const Finished&) const = default;
};
}  // namespace production_msg
using ProductionMessage = std::variant<production_msg::Progress, production_msg::Finished>;

inline constexpr int kDefaultMaxAttempts = 3;
inline constexpr int kMaxAttemptsLimit = 10;

struct ProductionRequest {
  std::string reader;
  CardUid card_uid;              // as the identification read it; empty: the worker reads it
  std::string container_folder;  // trimmed: one container folder, or a folder of them
  std::string certs_folder;      // trimmed
  int max_attempts = kDefaultMaxAttempts;
  ChipUid chip_uid;  // the fob's; empty: the fob first connected to
  LineMode line_mode = LineMode::Standard;
};

// Progress messages and exactly one Finished.
void run_production_worker(const ProductionRequest& request, const Sender<ProductionMessage>& messages,
                           const FlowDeps& deps = {});

}  // namespace vx::station
