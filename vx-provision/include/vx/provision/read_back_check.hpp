// The checks of a fob's read-back after a run, and the names the audit record and the failure
// texts give them.
#pragma once

#include <cstdint>
#include <string_view>

namespace vx::provision {

enum class ReadBackCheck : std::uint8_t {
  Certificates,       // all three certificates read
  Chain,              // device certificate → ICA → CMS root
  DeviceCertificate,  // the one read is the one written
  Fesn,               // read
  Spid,               // read, and the one written
  Signature,          // the fob's signature over a fresh challenge
};

// "certificates", "chain", "device certificate", "FESN", "SPID", "signature".
[[nodiscard]] std::string_view check_name(ReadBackCheck check);

}  // namespace vx::provision
