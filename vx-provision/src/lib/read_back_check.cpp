/*
 * Maps each read-back check to the fixed text that names it in the audit record; a value outside
 * the enum yields "certificates".
 */
#include "vx/provision/read_back_check.hpp"

namespace vx::provision {

std::string_view check_name(ReadBackCheck check) {
  switch (check) {
    case ReadBackCheck::Certificates: return "certificates";
    case ReadBackCheck::Chain: return "chain";
    case ReadBackCheck::DeviceCertificate: return "device certificate";
    case ReadBackCheck::Fesn: return "FESN";
    case ReadBackCheck::Spid: return "SPID";
    case ReadBackCheck::Signature: return "signature";
  }
  return "certificates";
}

}  // namespace vx::provision
