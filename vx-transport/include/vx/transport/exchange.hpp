// One command out, one response back: the operation that protocol code sends through, so a
// caller can pass the plain transmit of a session or a recording wrapper around it.
#pragma once

#include <expected>
#include <functional>

#include "vx/transport/apdu.hpp"
#include "vx/transport/errors.hpp"

namespace vx::transport {

using Exchange = std::function<std::expected<ResponseApdu, TransportError>(const CommandApdu&)>;

}  // namespace vx::transport
