// Fobs whose read-back goes wrong in one way each, for the flows' read-back tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <vfob/fob_config.hpp>

namespace vx::station::testing {

// The CMS certificate cannot be read (the third certificate answers 6A88).
inline vfob::FobConfig fob_without_cms_certificate() {
  vfob::FobConfig config;
  config.applet.certificate_status[2] = 0x6A88;
  return config;
}

// The SPID cannot be read (6A88).
inline vfob::FobConfig fob_without_spid() {
  vfob::FobConfig config;
  config.applet.spid_status = 0x6A88;
  return config;
}

// The fob answers `device_cert_der` (another fob's) as its device certificate.
inline vfob::FobConfig fob_with_device_certificate(std::vector<std::uint8_t> device_cert_der) {
  vfob::FobConfig config;
  config.applet.certificate_override[0] = std::move(device_cert_der);
  return config;
}

}  // namespace vx::station::testing
