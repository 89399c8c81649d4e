/*
 * Renders transport and reader errors as one-line messages, adding the detail for the kinds that
 * carry one.
 */
#include "vx/transport/errors.hpp"

namespace vx::transport {

std::string TransportError::text() const {
  switch (kind) {
    case Kind::NoCard: return "no card present";
    case Kind::CardLost: return "card removed";
    case Kind::Io: return "transport I/O error: " + detail;
    case Kind::Rejected: return "applet rejected command: " + detail;
  }
  // Reached only by a value outside the listed kinds, which then reads as an I/O error.
  return "transport I/O error: " + detail;
}

std::string ReaderError::text() const {
  switch (kind) {
    case Kind::Service: return "PC/SC service error: " + detail;
    case Kind::NoReaders: return "no PC/SC readers found";
  }
  return "PC/SC service error: " + detail;
}

}  // namespace vx::transport
