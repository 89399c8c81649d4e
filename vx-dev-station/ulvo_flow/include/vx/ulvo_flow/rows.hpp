// The tracker rows of the server-driven flow, in the order they appear.
#pragma once

#include <string_view>

namespace vx::ulvo_flow::rows {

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

// The detail of a row an attempt began and never ended, once the flow is over.
inline constexpr std::string_view kNotCompleted = "not completed";

}  // namespace vx::ulvo_flow::rows
