// The errors of the card transport: exchanging with a connected card (`TransportError`) and
// listing readers or connecting (`ReaderError`). Each kind has one fixed text; callers put
// their own context in front of it.
#pragma once

#include <cstdint>
#include <string>

#include "vx/transport/pcsc_api.hpp"

namespace vx::transport {

struct TransportError {
  enum class Kind : std::uint8_t { NoCard, CardLost, Io, Rejected };
  Kind kind = Kind::Io;
  std::string detail;  // Io and Rejected

  [[nodiscard]] static TransportError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  [[nodiscard]] static TransportError rejected(std::string detail) {
    return {Kind::Rejected, std::move(detail)};
  }
  // "no card present", "card removed", "transport I/O error: {detail}",
  // "applet rejected command: {detail}"
  [[nodiscard]] std::string text() const;
};

struct ReaderError {
  enum class Kind : std::uint8_t { Service, NoReaders };
  Kind kind = Kind::Service;
  std::string detail;             // Service
  PcscCode code = pcsc::kSuccess;  // the PC/SC result behind a Service error, when there was one

  [[nodiscard]] static ReaderError service(std::string detail, PcscCode code = pcsc::kSuccess) {
    return {Kind::Service, std::move(detail), code};
  }
  [[nodiscard]] static ReaderError no_readers() { return {Kind::NoReaders, {}, pcsc::kSuccess}; }
  // "PC/SC service error: {detail}" or "no PC/SC readers found"
  [[nodiscard]] std::string text() const;
};

}  // namespace vx::transport
