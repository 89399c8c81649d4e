// The Provision tab's look into the chosen container folder: what would be written to the
// fob, item by item. Key material (the encrypted private key, the BLE IRK) is reduced to its
// length here, so its bytes never reach the window's state or its drawing.
#pragma once

#include <memory>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vx/source/provisioning_input.hpp"
#include "vx/station/container_pool.hpp"

namespace vx::app {

struct PreviewRow {
  std::string field;  // "SPID", "Device Certificate", ... or "DGI a007"
  std::string dgi;    // "a001"
  bool encrypted = false;
  std::string data;   // hex (64 characters at most, then "... (n bytes)") or "<redacted, n bytes>"
  bool operator==(const PreviewRow&) const = default;
};

struct ContainerPreview {
  std::string transaction;
  std::uint8_t key_version = 0;
  std::vector<PreviewRow> rows;
  bool operator==(const ContainerPreview&) const = default;
};

namespace preview {
struct None {
  bool operator==(const None&) const = default;
};
// The folder is being read off the window thread.
struct Loading {
  std::string folder;  // the container folder, trimmed
  bool operator==(const Loading&) const = default;
};
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};
}  // namespace preview
using PreviewState = std::variant<preview::None, preview::Loading, preview::Error, ContainerPreview>;

// The folders one read is for, as the operator chose them: its result is shown only while
// both are still the chosen ones.
struct PreviewRequest {
  std::string container_folder;
  std::string certs_folder;
  bool operator==(const PreviewRequest&) const = default;
};

// What a read sends back to the window: the preview only, never the bytes it read.
struct PreviewResult {
  PreviewRequest request;
  PreviewState state;
};

inline constexpr std::string_view kCertsNotConfigured =
    "certs dir not configured \xE2\x80\x94 set it to the factory certs folder (ica_cert.der + cms_root_cert.der, "
    "e.g. data\\static-certs)";

// A read that ended without its preview (it failed unexpectedly, or its thread was lost).
inline constexpr std::string_view kPreviewReadFailed = "the container preview read failed unexpectedly";

[[nodiscard]] PreviewRow preview_row(const source::PersoItem& item);
// The state of folder texts that need no file read (no container folder: nothing; no certs
// folder: the not-configured error); nothing when the folders must be read.
[[nodiscard]] std::optional<PreviewState> preview_without_reading(std::string_view container_folder,
                                                                  std::string_view certs_folder);
// Reads the certificates and the container folder anew (texts are trimmed first). For a folder
// of container folders, the one the next fob gets (from `pool`, the station's; none: the
// claim files alone).
[[nodiscard]] PreviewState refresh_preview(std::string_view container_folder, std::string_view certs_folder,
                                           const std::shared_ptr<station::ContainerPool>& pool = {});

}  // namespace vx::app
