// One attempt of server-driven provisioning on the fob on a reader: identify it, open the
// INITIALIZE UPDATE exchange, have the key server make a container bound to it, open and
// check the container, authenticate with its session keys, deliver it through the
// provisioning run, validate the fob and report usage. Every step is a row of the job's
// tracker.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "vx/provision/audit.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/station/fob_connection.hpp"
#include "vx/station/ulvo_flow/job.hpp"

namespace vx::station {

// The tracker rows of the flow, in the order they appear.
namespace ulvo_rows {
inline constexpr std::string_view kReadKeyFobId = "Read Key Fob ID";  // header
inline constexpr std::string_view kConnect = "Connect to card";
inline constexpr std::string_view kSelectIsd = "Select ISD";
inline constexpr std::string_view kSelectApplet = "Select Key Fob Applet";
inline constexpr std::string_view kGetUlvoData = "Get ULVO Data";  // header
inline constexpr std::string_view kInitializeScp03 = "Initialize SCP03";
inline constexpr std::string_view kGenerate = "Generate ULVO Container";
inline constexpr std::string_view kDecrypt = "Decrypt Container";
inline constexpr std::string_view kVerifySignature = "Verify Container Signature";
inline constexpr std::string_view kVerifySessionKeys = "Verify Session Keys";
inline constexpr std::string_view kExternalAuthenticate = "External Authenticate";
inline constexpr std::string_view kProvisionData = "Provision Data";  // header
inline constexpr std::string_view kStore = "Store Personalization Data";
inline constexpr std::string_view kDataValidation = "Data Validation";  // header
inline constexpr std::string_view kVerifyCerts = "Verify certs + signature";
inline constexpr std::string_view kRetryServer = "Retry Provisioning (server stage)";  // header
inline constexpr std::string_view kReinstallHeader = "Re-install Applet";              // header
inline constexpr std::string_view kReinstall = "Re-install applet (card already provisioned)";
inline constexpr std::string_view kRetry = "Retry Provisioning";  // header
inline constexpr std::string_view kSuccess = "SUCCESS";           // header, done
}  // namespace ulvo_rows

// An attempt that ended before the provisioning run produced a summary. `server_stage`:
// it failed on the server side of the work (container, decryption, signature, session keys,
// input assembly); otherwise on the card before the secure channel was open, or in
// EXTERNAL AUTHENTICATE.
struct AttemptError {
  std::string text;
  bool server_stage = false;
  bool operator==(const AttemptError&) const = default;
};

// A summary (successful or not: a failed run or validation) or an early error.
using AttemptResult = std::variant<provision::ProvisionSummary, AttemptError>;

struct UlvoFlowDeps {
  FlowDeps card;  // PC/SC service, random sources, the A73C profile, the clock
  // Told how long each key server request of an attempt took (container, usage report);
  // for measurements only.
  std::function<void(std::chrono::nanoseconds)> on_server_request;
};

// One attempt on the card on `reader`; the job's tracker gets its rows. The card session
// is closed (card left as it is) and its context released on every path.
[[nodiscard]] AttemptResult ulvo_attempt(const std::string& reader, const UlvoJob& job, const UlvoFlowDeps& deps = {});
// The same on the fob `fob` stands for: another fob on the reader ends the attempt before
// anything is sent to it (the first connection pins a fob that stands for none yet).
[[nodiscard]] AttemptResult ulvo_attempt(const std::string& reader, const UlvoJob& job, const UlvoFlowDeps& deps,
                                         ExpectedFob& fob);

}  // namespace vx::station
