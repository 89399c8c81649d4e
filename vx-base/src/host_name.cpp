#include "vx/base/host_name.hpp"

#include <climits>

#include <unistd.h>

namespace vx {

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

}  // namespace vx
